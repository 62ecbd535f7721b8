// ReportError: the last-resort report on standard error, for when the logger
// itself cannot be set up.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

template <typename... Args>
void ReportError(bool fatal, fmt::format_string<Args...> format, Args&&... args)
{
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    std::fprintf(stderr, fatal ? "[Fatal Error] %s" : "[Error] %s", text.c_str());
    std::fflush(stderr);
    if (fatal)
        std::abort();
}
