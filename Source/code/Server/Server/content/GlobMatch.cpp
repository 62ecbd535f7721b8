#include "content/GlobMatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace
{
using PathList = std::vector<fs::path>;

// A folder on the current "**" descent, so that a link back to it is not entered.
struct FolderId
{
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};
using DescentPath = std::vector<FolderId>;

bool IsEscaped(char c)
{
    static constexpr std::string_view escapeSet = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    return escapeSet.find(c) != std::string_view::npos;
}

// An empty folder text means the working directory.
fs::path FolderOrCwd(const fs::path& folder)
{
    return folder.empty() ? fs::path(".") : folder;
}

// "Does not exist" is an answer; any other failure to find out is raised.
fs::file_status StatusOrThrow(const fs::path& path)
{
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (error && status.type() != fs::file_type::not_found)
        throw fs::filesystem_error("cannot test path", path, error);
    return status;
}

bool EntryExists(const fs::path& path)
{
    return fs::exists(StatusOrThrow(path));
}

bool IsDirectory(const fs::path& path)
{
    return fs::is_directory(StatusOrThrow(path));
}

std::optional<FolderId> GetFolderId(const fs::path& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderId{info.st_dev, info.st_ino};
}

PathList GlobListDirectory(const fs::path& folder, bool directoriesOnly)
{
    PathList entries;
    const fs::path listed = FolderOrCwd(folder);
    if (!EntryExists(listed))
        return entries;
    std::error_code error;
    fs::directory_iterator it(listed, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
    {
        if (directoriesOnly)
        {
            bool isDirectory = it->is_directory(error);
            if (error)
                break;
            if (!isDirectory)
                continue;
        }
        entries.push_back(folder.empty() ? it->path().filename() : it->path());
    }
    return entries;
}

void GlobListRecursive(const fs::path& folder, bool directoriesOnly, DescentPath& descent, PathList& out)
{
    for (const fs::path& entry : GlobListDirectory(folder, directoriesOnly))
    {
        if (GlobIsHidden(entry.native()))
            continue;
        out.push_back(entry);
        std::optional<FolderId> id = GetFolderId(entry);
        if (!id || std::find(descent.begin(), descent.end(), *id) != descent.end())
            continue;
        descent.push_back(*id);
        GlobListRecursive(entry, directoriesOnly, descent, out);
        descent.pop_back();
    }
}

PathList GlobRecursive(const fs::path& folder, bool directoriesOnly)
{
    PathList names;
    const fs::path searched = FolderOrCwd(folder);
    if (!EntryExists(searched))
        return names;
    names.emplace_back(".");
    DescentPath descent;
    if (std::optional<FolderId> id = GetFolderId(searched))
        descent.push_back(*id);
    GlobListRecursive(folder, directoriesOnly, descent, names);
    return names;
}

PathList GlobLiteral(const fs::path& folder, const fs::path& name)
{
    if (name.empty())
        return IsDirectory(FolderOrCwd(folder)) ? PathList{name} : PathList{};
    return EntryExists(folder / name) ? PathList{name} : PathList{};
}

// Appends the bracket expression for the set text between "[" and "]".
void TranslateSet(std::string_view set, std::string& out)
{
    out += '[';
    size_t i = 0;
    if (!set.empty() && set[0] == '!')
    {
        out += '^';
        i = 1;
    }
    else if (!set.empty() && set[0] == '^')
    {
        out += "\\^";
        i = 1;
    }
    if (i < set.size() && set[i] == ']')
    {
        out += "\\]";
        ++i;
    }
    for (; i < set.size(); ++i)
    {
        // A "[" is always literal in a set; escaping it keeps "[:", "[." and
        // "[=" from opening the library's named classes.
        if (set[i] == '\\' || set[i] == '[')
            out += '\\';
        out += set[i];
    }
    out += ']';
}

// Where the set opened by the "[" at `open` ends, or npos when it does not close.
size_t FindSetEnd(std::string_view pattern, size_t open)
{
    size_t i = open + 1;
    if (i < pattern.size() && pattern[i] == '!')
        ++i;
    if (i < pattern.size() && pattern[i] == ']')
        ++i;
    return pattern.find(']', i);
}

std::string TranslateName(std::string_view pattern)
{
    std::string out = "((";
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        const char c = pattern[i];
        const size_t setEnd = c == '[' ? FindSetEnd(pattern, i) : std::string_view::npos;
        if (c == '*')
            out += ".*";
        else if (c == '?')
            out += '.';
        else if (setEnd != std::string_view::npos)
        {
            TranslateSet(pattern.substr(i + 1, setEnd - i - 1), out);
            i = setEnd;
        }
        else
        {
            // An unclosed "[" lands here too and matches itself.
            if (IsEscaped(c))
                out += '\\';
            out += c;
        }
    }
    out += ")|[\\r\\n])$";
    return out;
}

PathList GlobInDirectory(const fs::path& folder, std::string_view pattern, bool directoriesOnly)
{
    PathList names;
    std::optional<std::regex> expression;
    for (const fs::path& entry : GlobListDirectory(folder, directoriesOnly))
    {
        if (GlobIsHidden(entry.native()))
            continue;
        if (!expression)
            expression.emplace(TranslateName(pattern), std::regex::ECMAScript);
        fs::path name = entry.filename();
        if (std::regex_match(name.native(), *expression))
            names.push_back(std::move(name));
    }
    return names;
}

PathList GlobNamesIn(const fs::path& folder, const fs::path& name, bool directoriesOnly)
{
    if (!GlobHasMagic(name.native()))
        return GlobLiteral(folder, name);
    if (name == "**")
        return GlobRecursive(folder, directoriesOnly);
    return GlobInDirectory(folder, name.native(), directoriesOnly);
}

PathList GlobExpand(const fs::path& path, bool directoriesOnly)
{
    const fs::path folder = path.parent_path();
    const fs::path name = path.filename();
    if (!GlobHasMagic(path.native()))
    {
        bool found = name.empty() ? IsDirectory(FolderOrCwd(folder)) : EntryExists(path);
        return found ? PathList{path} : PathList{};
    }
    if (folder.empty())
        return GlobNamesIn(folder, name, directoriesOnly);

    PathList folders = (folder != path && GlobHasMagic(folder.native())) ? GlobExpand(folder, true) : PathList{folder};
    PathList result;
    for (const fs::path& searched : folders)
        for (const fs::path& found : GlobNamesIn(searched, name, directoriesOnly))
            result.push_back((found.has_parent_path() ? found : searched / found).lexically_normal());
    return result;
}

// A leading "~" is replaced by HOME as text: "~user" is not another user's home.
fs::path ExpandHome(const fs::path& pattern)
{
    const std::string& text = pattern.native();
    if (text.empty() || text[0] != '~')
        return pattern;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw std::invalid_argument("error: Unable to expand `~` - HOME environment variable not set.");
    return fs::path(home + text.substr(1));
}
}

bool GlobHasMagic(std::string_view text)
{
    return text.find_first_of("*?[") != std::string_view::npos;
}

// Same answers as the expression ^(.*\/)*\.[^\.\/]+\/*$, without its
// backtracking, which doubles in time with every "/" of the path.
bool GlobIsHidden(std::string_view path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return false;
    std::string_view trimmed = path.substr(0, end + 1);
    size_t slash = trimmed.rfind('/');
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash + 1);
    std::string_view name = trimmed.substr(prefix.size());
    return name.size() >= 2 && name[0] == '.' && name.find('.', 1) == std::string_view::npos &&
           prefix.find_first_of("\r\n") == std::string_view::npos;
}

std::vector<fs::path> GlobMatch(const fs::path& pattern, bool directoriesOnly)
{
    return GlobExpand(ExpandHome(pattern), directoriesOnly);
}
