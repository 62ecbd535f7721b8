/*
 * Turns a resource's meta.xml into its script type, file list and export list. Load reads and
 * parses the text, then runs the type, script, file and export passes in turn; the first failure
 * ends it. The type pass has to come first, because each script's extension is checked against the
 * language stored in scriptType. Scripts and plain files share one walk steered by a SourceKind,
 * and literal paths and wildcard matches alike end in AddSource. Records are appended along the
 * way, so a failed load leaves the earlier ones in the lists.
 */
#include "content/ResourceMeta.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "content/GlobMatch.h"
#include "content/ResourceDisk.h"
#include "core/Utils.h"
#include "script/ScriptType.h"

namespace fs = std::filesystem;

// What differs between the walks over `script` and `file` elements.
struct ResourceMeta::SourceKind
{
    const char* element;
    const char* missingSource;
    // Formatted through fmt::runtime, so nothing checks it at compile time; a second placeholder
    // would throw when the error is reported.
    const char* missingPath;  // takes the path
    bool isScript;
};

namespace
{
struct UsageCode
{
    std::string_view word;
    int32_t code;
};
// AddScript casts these codes to ResourceFileType and exports store them as plain numbers, so they
// must stay in step with that enum.
constexpr UsageCode usageCodes[] = {{"client", 0}, {"server", 1}, {"shared", 2}};

constexpr std::string_view blockedFileExtensions[] = {".exe", ".bat", ".cmd", ".vbs", ".scr"};

std::optional<int32_t> FindUsage(std::string_view word)
{
    for (const UsageCode& usage : usageCodes)
        if (usage.word == word)
            return usage.code;
    return std::nullopt;
}

// From the last "." of the whole path, so "lib.d/main" has ".d/main".
std::string_view GetExtension(std::string_view path)
{
    // The result is a view into the argument and is valid only as long as that string.
    // "client/main.lua" gives ".lua", a path without a dot gives an empty view.
    size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(dot);
}

// An existence that cannot be determined counts as missing.
bool PathExists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error) && !error;
}
}

bool ResourceMeta::Load()
{
    const fs::path metaPath = GetPath() / "meta.xml";
    if (!PathExists(metaPath))
    {
        spdlog::error("[ResourceMeta] Failed to find meta file of resource {} (path: {}).", GetName(), metaPath.string());
        return false;
    }
    // Read here rather than by the parser, which would wait forever on a FIFO.
    std::string text, reason;
    if (!Utils::ReadRegularFile(metaPath, text, &reason))
    {
        spdlog::error("[ResourceMeta] Failed to load meta file of resource {} (error: {}).", GetName(), reason);
        return false;
    }
    // The first argument has entities decoded, so a src written as "a&amp;b.lua" is looked up as
    // "a&b.lua".
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
    {
        spdlog::error("[ResourceMeta] Failed to load meta file of resource {} (error: {}).", GetName(), document.ErrorStr());
        return false;
    }
    // The element belongs to the document, so every pass has to finish before the document goes
    // out of scope.
    const tinyxml2::XMLElement* meta = document.FirstChildElement("meta");
    if (!meta)
    {
        ReportError("'meta' attribute is missing.");
        return false;
    }
    // Scripts and files append to the same list, so swapping those two passes would change the
    // order of fileList.
    return ParseType(meta) && ParseScripts(meta) && ParseFiles(meta) && ParseExports(meta);
}

bool ResourceMeta::ParseType(const tinyxml2::XMLElement* meta)
{
    const char* name = meta->Attribute("type");
    if (!name)
    {
        ReportError("resource type is missing.");
        return false;
    }
    const ScriptType* type = ScriptType::FindByName(name);
    if (!type)
    {
        ReportError("invalid resource type.");
        return false;
    }
    // Only the id is kept; AddScript looks the type up again by it.
    scriptType = type->id;
    return true;
}

bool ResourceMeta::ParseScripts(const tinyxml2::XMLElement* meta)
{
    static const SourceKind scripts{"script", "'src' attribute is missing for script element.", "script '{}' doesn't exist.", true};
    return ParseSources(meta, scripts);
}

bool ResourceMeta::ParseFiles(const tinyxml2::XMLElement* meta)
{
    static const SourceKind files{"file", "'src' attribute is missing for file element.", "file '{}' doesn't exist.", false};
    return ParseSources(meta, files);
}

bool ResourceMeta::ParseSources(const tinyxml2::XMLElement* meta, const SourceKind& kind)
{
    for (const tinyxml2::XMLElement* element = meta->FirstChildElement(kind.element); element;
         element = element->NextSiblingElement(kind.element))
    {
        const char* source = element->Attribute("src");
        if (!source)
        {
            ReportError(kind.missingSource);
            return false;
        }
        const std::string text = source;
        if (text.find_first_of("*?") != std::string::npos)
        {
            if (!AddPattern(element, text, kind))
                return false;
        }
        else if (!ResourceDisk::ResolveInside(GetPath(), text))
        {
            ReportError(fmt::format(fmt::runtime(kind.missingPath), text));
            return false;
        }
        else if (!AddSource(element, text, kind))
            return false;
    }
    return true;
}

// Expands one wildcard source and adds each match as if it had been written out. An empty match
// list adds nothing and still succeeds.
bool ResourceMeta::AddPattern(const tinyxml2::XMLElement* element, const std::string& source, const SourceKind& kind)
{
    // Keeps the search itself inside the folder; what it finds is checked
    // like a literal path below.
    if (!ResourceDisk::StaysInsideAsText(source))
    {
        ReportError(fmt::format(fmt::runtime(kind.missingPath), source));
        return false;
    }
    const fs::path folder = GetPath();
    std::vector<fs::path> matches;
    try
    {
        // Joining an absolute path with "/" would drop the folder altogether, which is why the
        // text is checked before this line.
        matches = GlobMatch(folder / source);
    }
    catch (const std::exception& error)
    {
        ReportError(fmt::format("pattern '{}' can't be expanded ({}).", source, error.what()));
        return false;
    }
    // What fs::relative does, with the folder resolved once and not again for
    // every match.
    const std::optional<fs::path> realFolder = Utils::RealPath(folder);
    for (const fs::path& match : matches)
    {
        // A folder that could not be resolved is handled like an unresolved match, so it is
        // reported only once there is a match.
        const std::optional<fs::path> realMatch = realFolder ? Utils::RealPath(match) : std::nullopt;
        if (!realMatch)
        {
            ReportError(fmt::format("pattern '{}' can't be expanded ({}).", source,
                                    std::make_error_code(std::errc::no_such_file_or_directory).message()));
            return false;
        }
        // This compares text only, which works because both paths are already resolved. With the
        // folder at /srv/a, a match at /srv/a/client/x.lua gives "client/x.lua", and one that
        // resolves to /srv/b/x.lua gives "../b/x.lua".
        const std::string found = realMatch->lexically_relative(*realFolder).string();
        // Two spellings are needed: "found" still names the entry on disk, while "relative" is the
        // form with forward slashes that gets recorded.
        std::string relative = found;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // The entry found must lie inside, and so must the text it is
        // recorded under: a name holding a backslash is recorded as another.
        if (!ResourceDisk::StaysInsideAsText(relative) || !ResourceDisk::ResolveInside(folder, found))
        {
            ReportError(fmt::format(fmt::runtime(kind.missingPath), relative));
            return false;
        }
        if (!AddSource(element, relative, kind))
            return false;
    }
    return true;
}

bool ResourceMeta::AddSource(const tinyxml2::XMLElement* element, const std::string& path, const SourceKind& kind)
{
    return kind.isScript ? AddScript(element, path) : AddFile(path);
}

bool ResourceMeta::AddScript(const tinyxml2::XMLElement* script, const std::string& path)
{
    // Relies on ParseType having set scriptType. An id without a type is refused below together
    // with a wrong extension.
    const ScriptType* type = ScriptType::FindById(scriptType);
    if (!type || !type->HasExtension(GetExtension(path)))
    {
        ReportError(fmt::format("script '{}' isn't a {} file.", path, type ? type->name : ""));
        return false;
    }
    // All matches of a pattern share one element, so its type attribute applies to each of them.
    const char* usage = script->Attribute("type");
    if (!usage)
    {
        ReportError(fmt::format("script '{}' has no type specified.", path));
        return false;
    }
    spdlog::trace("[ResourceMeta] Add script {} to resource {}.", path, GetName());
    // A word outside the usage table adds no record but still counts as success, unlike a missing
    // attribute.
    if (std::optional<int32_t> code = FindUsage(usage))
        fileList.push_back(std::make_unique<ResourceFile>(
            ResourceFile{owner, path, {}, static_cast<ResourceFileType>(*code), 0}));
    return true;
}

bool ResourceMeta::AddFile(const std::string& path)
{
    const std::string_view extension = GetExtension(path);
    // The list entries begin with a dot, as does the result of GetExtension; a path without a dot
    // gives an empty extension and matches none of them.
    if (std::find(std::begin(blockedFileExtensions), std::end(blockedFileExtensions), extension) != std::end(blockedFileExtensions))
    {
        ReportError(fmt::format("blocked file {}.", path));
        return false;
    }
    spdlog::trace("[ResourceMeta] Add file {} to resource {}.", path, GetName());
    fileList.push_back(std::make_unique<ResourceFile>(ResourceFile{owner, path, {}, ResourceFileType::File, 0}));
    return true;
}

bool ResourceMeta::ParseExports(const tinyxml2::XMLElement* meta)
{
    for (const tinyxml2::XMLElement* element = meta->FirstChildElement("export"); element;
         element = element->NextSiblingElement("export"))
    {
        const char* function = element->Attribute("function");
        if (!function)
        {
            ReportError("'function' attribute is missing for export element.");
            return false;
        }
        const char* usage = element->Attribute("type");
        if (!usage)
        {
            ReportError(fmt::format("export '{}' has no type specified.", function));
            return false;
        }
        spdlog::trace("[ResourceMeta] Add export {} to resource {}.", function, GetName());
        // As with scripts, an unknown word leaves this export out and the walk goes on.
        if (std::optional<int32_t> code = FindUsage(usage))
            exportList.push_back(std::make_unique<ResourceExport>(ResourceExport{function, *code}));
    }
    return true;
}

void ResourceMeta::ReportError(std::string_view message) const
{
    // The message is passed as an argument and not as the format, so braces in a quoted path are
    // printed as they stand.
    spdlog::error("[ResourceMeta] {} - Parse Error: {}", GetName(), message);
}
