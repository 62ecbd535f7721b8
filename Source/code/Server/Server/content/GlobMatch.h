// GlobMatch: the wildcard matcher of the meta files. Expands a file pattern
// ("*", "?", "[...]" within a name, "**" for any number of folder levels) into
// the existing paths that match it, in directory-listing order. Hidden entries
// are never produced by a wildcard; matching is case-sensitive.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

// Raises std::invalid_argument for a leading "~" without HOME, std::regex_error
// for a name pattern that is no valid expression, and
// std::filesystem::filesystem_error when a path cannot be tested. Main thread only.
std::vector<std::filesystem::path> GlobMatch(const std::filesystem::path& pattern, bool directoriesOnly = false);

// True when the text holds "*", "?" or "[".
bool GlobHasMagic(std::string_view text);

// True when the last name of the path (trailing "/" aside) is a "." followed
// by one or more characters other than "." and "/": ".git" and "a/.cache/" are
// hidden, ".", "..", "..x" and ".env.local" are not.
bool GlobIsHidden(std::string_view path);
