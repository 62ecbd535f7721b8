// ResourceMeta: the part of a resource that reads its "meta.xml": the script
// language, the scripts and plain files in load order, and the exports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "content/ResourceExport.h"
#include "content/ResourceFile.h"

namespace tinyxml2
{
class XMLElement;
}

class Resource;

class ResourceMeta
{
public:
    virtual std::string GetName() const = 0;
    virtual std::filesystem::path GetPath() const = 0;

    // Fills the three lists; false after the first error, which has been logged.
    bool Load();

    int32_t scriptType = 0;
    // All scripts in element order, then all plain files in element order.
    std::vector<std::unique_ptr<ResourceFile>> fileList;
    std::vector<std::unique_ptr<ResourceExport>> exportList;

protected:
    // `owner` is the resource this meta is the base of; every file record
    // refers back to it.
    explicit ResourceMeta(Resource* owner) : owner(owner) {}
    // Destroyed only as part of its resource, never through this base.
    ~ResourceMeta() = default;
    ResourceMeta(const ResourceMeta&) = delete;
    ResourceMeta& operator=(const ResourceMeta&) = delete;

private:
    struct SourceKind;

    bool ParseType(const tinyxml2::XMLElement* meta);
    bool ParseScripts(const tinyxml2::XMLElement* meta);
    bool ParseFiles(const tinyxml2::XMLElement* meta);
    bool ParseExports(const tinyxml2::XMLElement* meta);
    bool ParseSources(const tinyxml2::XMLElement* meta, const SourceKind& kind);
    bool AddPattern(const tinyxml2::XMLElement* element, const std::string& source, const SourceKind& kind);
    bool AddSource(const tinyxml2::XMLElement* element, const std::string& path, const SourceKind& kind);
    bool AddScript(const tinyxml2::XMLElement* script, const std::string& path);
    bool AddFile(const std::string& path);
    void ReportError(std::string_view message) const;

    Resource* owner;
};
