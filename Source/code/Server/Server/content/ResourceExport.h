// ResourceExport: one function that a resource offers to the others.
#pragma once

#include <cstdint>
#include <string>

struct ResourceExport
{
    std::string name;
    int32_t type = 0;  // 0 client, 1 server, 2 shared
};
