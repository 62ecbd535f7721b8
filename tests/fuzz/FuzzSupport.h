// Helpers the fuzz programs share: a silent log, a scratch folder of the
// process's own, and a check that stops the run with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace FuzzSupport
{
// Logging every refused input would cost more than decoding it.
void SilenceLog();

// Made on first use below the temporary folder, removed when the process exits.
const std::filesystem::path& ScratchFolder();

void WriteFile(const std::filesystem::path& path, std::string_view bytes);

inline std::string_view Text(const uint8_t* data, size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A broken property is a finding: print what broke and abort, so that the
// fuzzer keeps the input.
[[noreturn]] void Fail(const char* what);
inline void Check(bool holds, const char* what)
{
    if (!holds)
        Fail(what);
}
}
