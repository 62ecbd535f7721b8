/*
 * Gives the fuzz programs one scratch folder per process, named by process id, which a
 * function-local static makes on first use and removes at a normal exit.
 */
#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

namespace fs = std::filesystem;

namespace FuzzSupport
{
namespace
{
struct Scratch
{
    Scratch() : path(fs::temp_directory_path() / ("bwk-fuzz-" + std::to_string(::getpid())))
    {
        // An aborted run skips the destructor, and process ids come round again, so a leftover
        // folder is cleared first.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch()
    {
        std::error_code error;
        // The overload with an error code does not throw on a failed removal.
        fs::remove_all(path, error);
    }
    fs::path path;
};
}

void SilenceLog()
{
    spdlog::set_level(spdlog::level::off);
}

const fs::path& ScratchFolder()
{
    static const Scratch scratch;
    return scratch.path;
}

void WriteFile(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        Fail("cannot write a scratch file");
}

void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
}
