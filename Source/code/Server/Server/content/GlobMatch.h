// GlobMatch: the wildcard matcher of the meta files. Expands a file pattern
// ("*", "?", "[...]" within a name, "**" for any number of folder levels) into
// the existing paths that match it, in directory-listing order. Hidden entries
// are never produced by a wildcard; matching is case-sensitive.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

// What one pattern may cost. Links can make a small folder look endless (each
// folder holding two links to the next lists 2^N paths below "**"), so the
// search stops there instead of taking the main thread with it.
struct GlobLimits
{
    size_t entriesVisited = 100000;  // folder entries read, over all folders searched
    size_t paths = 10000;            // paths in the result
};

// Raises std::invalid_argument for a leading "~" without HOME, std::regex_error
// for a name pattern that is no valid expression,
// std::filesystem::filesystem_error when a path cannot be tested, and
// std::length_error for a pattern longer than a path can be or one that goes
// past a limit. Main thread only.
std::vector<std::filesystem::path> GlobMatch(const std::filesystem::path& pattern, bool directoriesOnly = false,
                                             const GlobLimits& limits = {});

// True when the text holds "*", "?" or "[".
bool GlobHasMagic(std::string_view text);

// True when the last name of the path (trailing "/" aside) is a "." followed
// by one or more characters other than "." and "/": ".git" and "a/.cache/" are
// hidden, ".", "..", "..x" and ".env.local" are not.
bool GlobIsHidden(std::string_view path);
