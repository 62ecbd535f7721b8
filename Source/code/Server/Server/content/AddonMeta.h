// AddonMeta: the part of a client add-on that reads its "meta.xml": the packed
// files (some marked as content or audio data files), the stream files the
// clients download one by one, and the siren settings of vehicle models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tinyxml2
{
class XMLElement;
}

struct StreamFile
{
    std::string name;  // as first written, no folder part
    std::string hash;  // filled by the add-on's load
    uint64_t size = 0;
};

class AddonMeta
{
public:
    virtual std::string GetName() const = 0;
    virtual std::filesystem::path GetPath() const = 0;
    virtual std::filesystem::path GetStreamPath() const = 0;

    // Fills the lists; false after the first error, which has been logged.
    bool Load();
    // Whether the path lies below the folder once both are resolved, links
    // followed as far as they exist.
    static bool IsInside(const std::filesystem::path& folder, const std::filesystem::path& path);

    // Relative to the add-on folder with "/" separators, each file once.
    std::vector<std::string> files;
    std::vector<std::string> contentFiles;
    std::vector<std::string> audioFiles;
    std::vector<StreamFile> streamFiles;
    std::unordered_map<std::string, int16_t> sirens;
    // Archive name to the written form first met: finds two spellings of one entry.
    std::unordered_map<std::string, std::string> fileKeys;
    // Lower-cased stream name to the written form first met.
    std::unordered_map<std::string, std::string> streamKeys;

protected:
    AddonMeta() = default;
    // Destroyed only as part of its add-on, never through this base.
    ~AddonMeta() = default;
    AddonMeta(const AddonMeta&) = delete;
    AddonMeta& operator=(const AddonMeta&) = delete;

private:
    bool ParseFiles(const tinyxml2::XMLElement* meta);
    bool ParseStreams(const tinyxml2::XMLElement* meta);
    bool ParseSirens(const tinyxml2::XMLElement* meta);
    bool AddFilePattern(const tinyxml2::XMLElement* element, const std::string& source);
    bool AddStreamPattern(const std::string& source);
    bool AddFile(const tinyxml2::XMLElement* element, const std::string& path);
    bool AddStreamFile(const std::string& name);
    void ReportError(std::string_view message) const;
};
