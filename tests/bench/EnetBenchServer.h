// The echo servers of the ENet benchmark, behind an interface free of either
// library's types, so that each lives in its own translation unit.
#pragma once

#include <atomic>
#include <cstdint>

// Echoes every packet back on its channel with its flags until `stop` is set.
// `port` receives the bound loopback port (0 on failure) before the loop starts.
void RunOwnEchoServer(std::atomic<uint16_t>& port, const std::atomic<bool>& stop);
