#include "content/GlobMatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "content/GlobNamePattern.h"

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

// The folder entries one pattern may still read.
struct VisitBudget
{
    size_t left;
    size_t limit;
};

// The name step of one pattern level, built when the first visible name is
// tested, so that an invalid set raises only then, and built once for every
// folder the level searches.
using CompiledName = std::optional<GlobNamePattern>;

void CountVisit(VisitBudget& budget)
{
    if (budget.left == 0)
        throw std::length_error("visits more than " + std::to_string(budget.limit) + " folder entries");
    --budget.left;
}

void CheckPathCount(size_t count, size_t limit)
{
    if (count > limit)
        throw std::length_error("lists more than " + std::to_string(limit) + " paths");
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

// `knownFolder`: the caller has just found the folder by its status, so
// testing it again would only cost a call for every folder of a "**" walk.
PathList GlobListDirectory(const fs::path& folder, bool directoriesOnly, VisitBudget& budget, bool knownFolder = false)
{
    PathList entries;
    const fs::path listed = FolderOrCwd(folder);
    if (!knownFolder && !EntryExists(listed))
        return entries;
    std::error_code error;
    fs::directory_iterator it(listed, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
    {
        CountVisit(budget);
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

void GlobListRecursive(const fs::path& folder, bool directoriesOnly, VisitBudget& budget, DescentPath& descent,
                       PathList& out, bool knownFolder)
{
    for (const fs::path& entry : GlobListDirectory(folder, directoriesOnly, budget, knownFolder))
    {
        if (GlobIsHidden(entry.native()))
            continue;
        out.push_back(entry);
        std::optional<FolderId> id = GetFolderId(entry);
        if (!id || std::find(descent.begin(), descent.end(), *id) != descent.end())
            continue;
        descent.push_back(*id);
        GlobListRecursive(entry, directoriesOnly, budget, descent, out, true);
        descent.pop_back();
    }
}

PathList GlobRecursive(const fs::path& folder, bool directoriesOnly, VisitBudget& budget)
{
    PathList names;
    const fs::path searched = FolderOrCwd(folder);
    if (!EntryExists(searched))
        return names;
    names.emplace_back(".");
    DescentPath descent;
    if (std::optional<FolderId> id = GetFolderId(searched))
        descent.push_back(*id);
    GlobListRecursive(folder, directoriesOnly, budget, descent, names, false);
    return names;
}

PathList GlobLiteral(const fs::path& folder, const fs::path& name)
{
    if (name.empty())
        return IsDirectory(FolderOrCwd(folder)) ? PathList{name} : PathList{};
    return EntryExists(folder / name) ? PathList{name} : PathList{};
}

PathList GlobInDirectory(const fs::path& folder, std::string_view pattern, bool directoriesOnly, VisitBudget& budget,
                         CompiledName& compiled)
{
    PathList names;
    for (const fs::path& entry : GlobListDirectory(folder, directoriesOnly, budget))
    {
        if (GlobIsHidden(entry.native()))
            continue;
        if (!compiled)
            compiled.emplace(pattern);
        fs::path name = entry.filename();
        if (compiled->Matches(name.native()))
            names.push_back(std::move(name));
    }
    return names;
}

PathList GlobNamesIn(const fs::path& folder, const fs::path& name, bool directoriesOnly, VisitBudget& budget,
                     CompiledName& compiled)
{
    if (!GlobHasMagic(name.native()))
        return GlobLiteral(folder, name);
    if (name == "**")
        return GlobRecursive(folder, directoriesOnly, budget);
    return GlobInDirectory(folder, name.native(), directoriesOnly, budget, compiled);
}

// Only the outermost level counts its paths against the limit: the folders
// searched by a level are bounded already, each being an entry read.
PathList GlobExpand(const fs::path& path, bool directoriesOnly, VisitBudget& budget, size_t pathLimit)
{
    const fs::path folder = path.parent_path();
    const fs::path name = path.filename();
    if (!GlobHasMagic(path.native()))
    {
        bool found = name.empty() ? IsDirectory(FolderOrCwd(folder)) : EntryExists(path);
        return found ? PathList{path} : PathList{};
    }
    CompiledName compiled;
    if (folder.empty())
    {
        PathList names = GlobNamesIn(folder, name, directoriesOnly, budget, compiled);
        CheckPathCount(names.size(), pathLimit);
        return names;
    }

    PathList folders = (folder != path && GlobHasMagic(folder.native())) ? GlobExpand(folder, true, budget, SIZE_MAX)
                                                                          : PathList{folder};
    PathList result;
    for (const fs::path& searched : folders)
        for (const fs::path& found : GlobNamesIn(searched, name, directoriesOnly, budget, compiled))
        {
            CheckPathCount(result.size() + 1, pathLimit);
            result.push_back((found.has_parent_path() ? found : searched / found).lexically_normal());
        }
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

std::vector<fs::path> GlobMatch(const fs::path& pattern, bool directoriesOnly, const GlobLimits& limits)
{
    const fs::path expanded = ExpandHome(pattern);
    // The system names no path longer than this, and every level of a longer
    // pattern would cost a frame of the main thread's stack and a copy of
    // the text.
    if (expanded.native().size() > PATH_MAX)
        throw std::length_error("longer than " + std::to_string(PATH_MAX) + " bytes");
    VisitBudget budget{limits.entriesVisited, limits.entriesVisited};
    return GlobExpand(expanded, directoriesOnly, budget, limits.paths);
}
