// A running resource manager inside a Server, with real resource folders in a
// scratch folder. The server finds resources below its executable's folder,
// so the scratch folder is linked in there under a name of its own, and every
// resource of a test is named "<that name>/<short name>".
#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "LogCapture.h"

#include "content/ResourceManager.h"
#include "core/Server.h"

// What the scripts of the running test reported through Probe.Note.
std::vector<std::string>& ProbeNotes();

class ResourceFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The full name of a resource of this test.
    std::string Name(const std::string& shortName) const;
    // Writes a file of a resource, making its folders.
    void Write(const std::string& shortName, const std::string& relative, const std::string& content) const;
    // A Lua resource whose meta file holds `elements` inside its meta element.
    void MakeLua(const std::string& shortName, const std::string& elements) const;
    // A Lua resource with one server script.
    void MakeScript(const std::string& shortName, const std::string& source) const;
    // Starts a resource whose handler of the event "run" runs a chunk of Lua
    // (named "chunk") under pcall; Run triggers it and returns "ok" or "error"
    // followed by the chunk's results or its error, separated by spaces.
    void StartDriver(const std::string& shortName);
    std::string Run(const std::string& code);

    // The scratch folder, for files of the test's own.
    const std::filesystem::path& Scratch() const { return root; }
    ResourceManager& Manager() const { return *server->resourceManager; }
    std::string LogText() const { return log.Text(); }
    bool Logged(const std::string& line) const;
    size_t LoggedCount(const std::string& text) const { return log.Count(text); }
    // The resources of the table, by full name, sorted.
    std::vector<std::string> Running() const;

    std::unique_ptr<Server> server;

private:
    std::filesystem::path root;
    std::string group;
    std::vector<std::filesystem::path> links;
    LogCapture log{"%l %v"};
};
