/*
 * Reads an add-on's meta.xml and turns its elements into checked lists of packed files, stream
 * files and sirens. File and stream elements take one of two routes, a plain path or a wildcard
 * pattern, and both end in the same AddFile or AddStreamFile, which check extensions and
 * duplicates. Paths are checked twice: first as text, then on disk with links resolved, because a
 * harmless-looking name can be a link that leads elsewhere. The first error is logged and stops
 * the parse, leaving the lists partly filled, so their contents count only when Load returns true.
 */
#include "content/AddonMeta.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "content/GlobMatch.h"
#include "content/RpfWriter.h"
#include "core/Utils.h"

namespace fs = std::filesystem;

namespace
{
// Both lists hold lower-case extensions without the dot; callers lower-case the extension before
// searching.
constexpr std::array<std::string_view, 5> blockedAddonExtensions{"exe", "bat", "cmd", "vbs", "scr"};
constexpr std::array<std::string_view, 17> streamExtensions{"wtd", "nod", "cut", "wdr", "wpl", "wdd",
                                                            "rrr", "sco", "wnv", "wad", "wbn", "wbd",
                                                            "wbs", "wft", "lod", "nth", "ipl"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool HasWildcard(std::string_view text)
{
    return text.find_first_of("*?") != std::string_view::npos;
}

// The path rules apply to the text a wildcard stands in.
std::string WithoutWildcards(std::string text)
{
    std::replace(text.begin(), text.end(), '*', 'x');
    std::replace(text.begin(), text.end(), '?', 'x');
    return text;
}

std::string WithSlashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Links followed; anything that cannot be examined counts as no file.
bool IsRegularFile(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool IsSameFile(const fs::path& a, const fs::path& b)
{
    // An error, such as one of the files being missing, counts as not the same file.
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

bool IsStreamNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '@' || c == '_';
}

// Expects the name without its extension, already in lower case. "nodes12" passes; "nodes" fails
// for want of a digit, and "nodes1a" because of the letter.
bool IsNodeFileBase(std::string_view lowerBase)
{
    return lowerBase.size() > 5 && lowerBase.starts_with("nodes") &&
           std::all_of(lowerBase.begin() + 5, lowerBase.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Absolute, with links followed as far as the path exists. The library's
// resolution of a path that does not exist reads every link of every prefix,
// which grows with the square of a deep tree's depth: it is left for those.
std::optional<fs::path> Resolve(const fs::path& path)
{
    if (std::optional<fs::path> real = Utils::RealPath(path))
        return real;
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error)
        return std::nullopt;
    return resolved;
}

// The match relative to the folder, both resolved as far as they exist.
std::string RelativeTo(const fs::path& match, const fs::path& folder)
{
    const std::optional<fs::path> resolvedMatch = Resolve(match);
    const std::optional<fs::path> resolvedFolder = Resolve(folder);
    // The exception ends the parse: Load catches it and reports that the add-on's files can't be
    // read.
    if (!resolvedMatch || !resolvedFolder)
        throw std::runtime_error(fmt::format("'{}' can't be resolved", match.string()));
    // Since links are followed, a matched link is listed under its target: if a.dat links to b.dat
    // in the same folder, the result is "b.dat".
    return WithSlashes(resolvedMatch->lexically_relative(*resolvedFolder).string());
}
}

bool AddonMeta::Load()
{
    const fs::path metaPath = GetPath() / "meta.xml";
    std::error_code error;
    if (!fs::exists(metaPath, error))
    {
        spdlog::error("[AddonMeta] Failed to find meta file of addon {} (path: {}).", GetName(), metaPath.string());
        return false;
    }
    // Read here rather than by the parser, which would wait forever on a FIFO.
    std::string text, reason;
    if (!Utils::ReadRegularFile(metaPath, text, &reason))
    {
        spdlog::error("[AddonMeta] Failed to load meta file of addon {} (error: {}).", GetName(), reason);
        return false;
    }
    // The parser gets text that was already read, along with its length, so it needs no terminator
    // and opens no file itself.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
    {
        spdlog::error("[AddonMeta] Failed to load meta file of addon {} (error: {}).", GetName(), document.ErrorStr());
        return false;
    }
    const tinyxml2::XMLElement* meta = document.FirstChildElement("meta");
    if (!meta)
    {
        ReportError("'meta' attribute is missing.");
        return false;
    }
    // The matcher and the file system raise on what they cannot search or
    // examine; that fails this add-on, not the server.
    try
    {
        // Evaluated left to right, stopping at the first false, so a bad file element means
        // streams and sirens are not looked at.
        return ParseFiles(meta) && ParseStreams(meta) && ParseSirens(meta);
    }
    catch (const std::exception& exception)
    {
        ReportError(fmt::format("the add-on's files can't be read ({}).", exception.what()));
        return false;
    }
}

bool AddonMeta::ParseFiles(const tinyxml2::XMLElement* meta)
{
    const fs::path folder = GetPath();
    for (const tinyxml2::XMLElement* element = meta->FirstChildElement("file"); element;
         element = element->NextSiblingElement("file"))
    {
        const char* written = element->Attribute("src");
        if (!written)
        {
            ReportError("'src' attribute is missing for file element.");
            return false;
        }
        // Backslashes become "/" before the checks, so the stored paths have one separator form
        // whichever one the meta file uses.
        const std::string source = WithSlashes(written);
        // This runs before any search, so a pattern that breaks the path rules is rejected without
        // touching the disk.
        if (!Utils::IsValidPath(WithoutWildcards(source), true))
        {
            ReportError(fmt::format("invalid file path '{}' (must be relative and inside the addon).", written));
            return false;
        }
        if (HasWildcard(source))
        {
            if (!AddFilePattern(element, source))
                return false;
            continue;
        }
        const fs::path path = folder / source;
        if (!IsRegularFile(path))
        {
            ReportError(fmt::format("file '{}' doesn't exist.", source));
            return false;
        }
        // The text check above can't see links. A link inside the add-on that points outside
        // passes it and is stopped here.
        if (!IsInside(folder, path))
        {
            ReportError(fmt::format("file '{}' is outside of the addon.", source));
            return false;
        }
        if (!AddFile(element, source))
            return false;
    }
    return true;
}

// Unlike a plain path, which must exist, a pattern with no matches adds nothing and still
// succeeds. The element is passed on, so its type attribute applies to each matched file.
bool AddonMeta::AddFilePattern(const tinyxml2::XMLElement* element, const std::string& source)
{
    const fs::path folder = GetPath();
    for (const fs::path& match : GlobMatch(folder / source))
    {
        // Patterns can also match folders; those are skipped without an error.
        if (!IsRegularFile(match))
            continue;
        const std::string relative = RelativeTo(match, folder);
        // The name rules are applied again because the pattern was checked with "x" in place of
        // its wildcards, which says nothing about the names it really matched.
        if (!Utils::IsValidPath(relative, true) || !IsInside(folder, match))
        {
            ReportError(
                fmt::format("file '{}' matched by '{}' is outside of the addon or has an invalid name.", relative, source));
            return false;
        }
        if (!AddFile(element, relative))
            return false;
    }
    return true;
}

bool AddonMeta::ParseStreams(const tinyxml2::XMLElement* meta)
{
    const fs::path folder = GetStreamPath();
    for (const tinyxml2::XMLElement* element = meta->FirstChildElement("stream"); element;
         element = element->NextSiblingElement("stream"))
    {
        const char* written = element->Attribute("src");
        if (!written)
        {
            ReportError("'src' attribute is missing for stream element.");
            return false;
        }
        const std::string source = written;
        // Passing false forbids subfolders. The text is not converted to "/" first, unlike the
        // paths of packed files.
        if (!Utils::IsValidPath(WithoutWildcards(source), false))
        {
            ReportError(fmt::format("invalid stream file path '{}' (no subfolders, must be inside the addon).", source));
            return false;
        }
        if (HasWildcard(source))
        {
            if (!AddStreamPattern(source))
                return false;
            continue;
        }
        const fs::path path = folder / source;
        if (!IsRegularFile(path))
        {
            ReportError(fmt::format("stream file '{}' doesn't exist.", source));
            return false;
        }
        // The stream mount serves only what lies inside the folder, so a
        // file announced from elsewhere could never be downloaded.
        if (!IsInside(folder, path))
        {
            ReportError(fmt::format("stream file '{}' is outside of the stream folder.", source));
            return false;
        }
        if (!AddStreamFile(source))
            return false;
    }
    return true;
}

bool AddonMeta::AddStreamPattern(const std::string& source)
{
    const fs::path folder = GetStreamPath();
    for (const fs::path& match : GlobMatch(folder / source))
    {
        if (!IsRegularFile(match))
            continue;
        if (!IsInside(folder, match))
        {
            ReportError(fmt::format("stream file '{}' is outside of the stream folder.", match.filename().string()));
            return false;
        }
        // Because links are followed, the name can differ from the match and may even contain a
        // subfolder. AddStreamFile rejects the latter, so its result has to be passed on.
        if (!AddStreamFile(RelativeTo(match, folder)))
            return false;
    }
    return true;
}

bool AddonMeta::ParseSirens(const tinyxml2::XMLElement* meta)
{
    for (const tinyxml2::XMLElement* element = meta->FirstChildElement("siren"); element;
         element = element->NextSiblingElement("siren"))
    {
        const char* model = element->Attribute("carmodel");
        if (!model || !*model)
        {
            ReportError("'carmodel' attribute is missing for siren element.");
            return false;
        }
        // A missing or non-numeric value gives the default 0, which stands for sound only. The
        // range check keeps the value within 0 to 7, so the later cast to int16_t loses nothing.
        const int lights = element->IntAttribute("lights", 0);
        if (lights < 0 || lights > 7)
        {
            ReportError(fmt::format("siren of {} has an invalid 'lights' value {} (0-7, 0 = sound only).", model, lights));
            return false;
        }
        // emplace leaves an existing entry alone and returns false in second, so a repeated model
        // is an error and not an overwrite. Models are compared exactly as written.
        if (!sirens.emplace(model, static_cast<int16_t>(lights)).second)
        {
            ReportError(fmt::format("siren of {} is defined more than once.", model));
            return false;
        }
    }
    return true;
}

bool AddonMeta::AddFile(const tinyxml2::XMLElement* element, const std::string& path)
{
    const size_t dot = path.rfind('.');
    // The last dot must belong to the file name and not to a folder. In "data.d/readme" the dot is
    // at 4 and a slash follows at 6, so the path has no extension and is rejected.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
    {
        ReportError(fmt::format("invalid file extension {}.", path));
        return false;
    }
    const std::string extension = Utils::ToLowerAscii(std::string_view(path).substr(dot + 1));
    if (Contains(blockedAddonExtensions, extension))
    {
        ReportError(fmt::format("blocked file {}.", path));
        return false;
    }
    std::string key;
    try
    {
        // The key is the name as the archive stores it, so spellings that would end up as one
        // archive entry collide here. A path the writer refuses throws, and its message becomes
        // the parse error.
        key = RpfWriter::NormalizePath(path);
    }
    catch (const std::runtime_error& error)
    {
        ReportError(error.what());
        return false;
    }
    // Holds the spelling under which the file stands in the files list. The content and audio
    // lists must use that spelling, so it switches to the first one when the same file is met
    // again under another.
    std::string entry = path;
    const auto found = fileKeys.find(key);
    if (found == fileKeys.end())
    {
        spdlog::trace("[AddonMeta] Add file {} to addon {}.", path, GetName());
        fileKeys.emplace(key, path);
        files.push_back(path);
    }
    else if (found->second != path)
    {
        // Two spellings of one key are accepted only if they lead to the same file on disk. Two
        // different files would need the same archive entry, so that is an error.
        if (!IsSameFile(GetPath() / found->second, GetPath() / path))
        {
            ReportError(fmt::format("files '{}' and '{}' only differ in case.", found->second, path));
            return false;
        }
        entry = found->second;
    }

    // Handled for repeated files too. A pattern can first list data/cars.dat as a plain file, and
    // a later element with type "content" then marks it without adding it to the archive again.
    const char* type = element->Attribute("type");
    const std::string_view kind = type ? type : "";
    if (kind == "content")
    {
        if (extension != "dat")
        {
            ReportError(fmt::format("invalid content data file {}.", path));
            return false;
        }
        // The search keeps a file matched by several elements from being listed twice. The audio
        // branch does the same.
        if (std::find(contentFiles.begin(), contentFiles.end(), entry) == contentFiles.end())
            contentFiles.push_back(entry);
    }
    else if (kind == "audio")
    {
        if (extension != "xml")
        {
            ReportError(fmt::format("invalid audio data file {}.", path));
            return false;
        }
        if (std::find(audioFiles.begin(), audioFiles.end(), entry) == audioFiles.end())
            audioFiles.push_back(entry);
    }
    // Any other type, or none, ends here as an ordinary packed file with no error.
    return true;
}

bool AddonMeta::AddStreamFile(const std::string& name)
{
    // Reached mainly through patterns, where a matched link may resolve into a subfolder; plain
    // paths were checked earlier.
    if (name.find_first_of("/\\") != std::string::npos)
    {
        ReportError(fmt::format("subfolders not allowed for stream files ({}).", name));
        return false;
    }
    if (!Utils::IsValidPath(name, false) || !std::all_of(name.begin(), name.end(), IsStreamNameCharacter))
    {
        ReportError(
            fmt::format("invalid stream file name {} (allowed are letters, digits, '_', '-', '.' and '@').", name));
        return false;
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
    {
        ReportError(fmt::format("invalid stream file extension {}.", name));
        return false;
    }
    const std::string extension = Utils::ToLowerAscii(std::string_view(name).substr(dot + 1));
    if (!Contains(streamExtensions, extension))
    {
        ReportError(fmt::format("invalid stream file {}.", name));
        return false;
    }
    // The base is lower-cased first, so "Nodes7.nod" passes while "nodes.nod" and "path7.nod"
    // fail.
    if (extension == "nod" && !IsNodeFileBase(Utils::ToLowerAscii(std::string_view(name).substr(0, dot))))
    {
        ReportError(fmt::format("path node file {} must be named nodes<number>.nod.", name));
        return false;
    }
    const std::string key = Utils::ToLowerAscii(name);
    const auto found = streamKeys.find(key);
    if (found == streamKeys.end())
    {
        spdlog::trace("[AddonMeta] Add stream file {} to addon {}.", name, GetName());
        streamKeys.emplace(key, name);
        // Hash and size stay empty here; the add-on fills them in once the whole meta file has
        // been accepted.
        streamFiles.push_back(StreamFile{name, {}, 0});
    }
    else if (found->second != name && !IsSameFile(GetStreamPath() / found->second, GetStreamPath() / name))
    {
        ReportError(fmt::format("stream files '{}' and '{}' only differ in case.", found->second, name));
        return false;
    }
    return true;
}

bool AddonMeta::IsInside(const fs::path& folder, const fs::path& path)
{
    const std::optional<fs::path> resolvedFolder = Resolve(folder);
    const std::optional<fs::path> resolvedPath = Resolve(path);
    if (!resolvedFolder || !resolvedPath)
        return false;
    // Compared by path component, not by text prefix. For the folder /a/b, /a/b/c gives "c" and is
    // inside, while /a/bc gives "../bc" and is outside. The folder itself gives ".", and paths
    // with no relative form give an empty result; both count as outside.
    const fs::path relative = resolvedPath->lexically_relative(*resolvedFolder);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

void AddonMeta::ReportError(std::string_view message) const
{
    spdlog::error("[AddonMeta] {} - Parse Error: {}", GetName(), message);
}
