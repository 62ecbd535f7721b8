/*
 * Gives each test a server of its own with resources on disk, and takes both down again. SetUp
 * creates the scratch folders, links them in and then builds the server with its settings and
 * manager. The writing helpers produce the meta file and scripts that a later start reads, so they
 * have to be called first. Run depends on StartDriver having been called, and gets its answer back
 * through the notes the driver's handler leaves.
 */
#include "ResourceFixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>


#include "core/Utils.h"

namespace fs = std::filesystem;

void ResourceFixture::SetUp()
{
    // The notes are shared by the whole process and would otherwise still hold those of the test
    // before.
    ProbeNotes().clear();

    static std::atomic<int> count{0};
    // The process id separates test programs that run at the same time, and the counter separates
    // the tests within one of them.
    group = "bwk-test-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    root = fs::temp_directory_path() / group;
    fs::create_directories(root / "resources");
    fs::create_directories(root / "cache");
    const fs::path exe = Utils::GetExecutableDir();
    for (const auto& [base, target] : {std::pair{exe / "resources", root / "resources"},
                                       std::pair{exe / "cache" / "resources", root / "cache"}})
    {
        fs::create_directories(base);
        fs::create_directory_symlink(target, base / group);
        links.push_back(base / group);
    }

    server = std::make_unique<Server>();
    server->settings = std::make_unique<Settings>();
    server->resourceManager = std::make_unique<ResourceManager>();
}

void ResourceFixture::TearDown()
{
    // The server goes first, because destroying its manager still stops resources and runs their
    // handlers. The links and folders are removed after that.
    server.reset();
    std::error_code error;
    // Removing a link leaves its target in place, so the scratch folder is deleted separately. The
    // error code keeps a failed removal from throwing.
    for (const fs::path& link : links)
        fs::remove(link, error);
    fs::remove_all(root, error);
}

std::string ResourceFixture::Name(const std::string& shortName) const
{
    return group + "/" + shortName;
}

void ResourceFixture::Write(const std::string& shortName, const std::string& relative,
                            const std::string& content) const
{
    const fs::path file = root / "resources" / shortName / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

void ResourceFixture::MakeLua(const std::string& shortName, const std::string& elements) const
{
    Write(shortName, "meta.xml", "<meta type=\"lua\">" + elements + "</meta>\n");
}

void ResourceFixture::MakeScript(const std::string& shortName, const std::string& source) const
{
    MakeLua(shortName, "<script src=\"main.lua\" type=\"server\"/>");
    Write(shortName, "main.lua", source);
}

void ResourceFixture::StartDriver(const std::string& shortName)
{
    // Code that does not compile makes load return nil, and calling that under pcall gives "error"
    // as well. table.pack keeps the true number of results, so "return 1, nil" gives "ok 1 nil".
    MakeScript(shortName, "Events.Subscribe('run', function(code)\n"
                          "  local results = table.pack(pcall(load(code, '=chunk')))\n"
                          "  local words = {results[1] and 'ok' or 'error'}\n"
                          "  for i = 2, results.n do words[#words + 1] = tostring(results[i]) end\n"
                          "  Probe.Note(table.concat(words, ' '))\n"
                          "end)\n");
    ASSERT_TRUE(Manager().StartResource(Name(shortName)));
}

std::string ResourceFixture::Run(const std::string& code)
{
    ScriptContext::ArgumentList args;
    args.AddString(code);
    // The count before the trigger tells a fresh note from an old one. The driver notes its result
    // last, so the final entry is the answer even if the chunk noted something itself.
    const size_t before = ProbeNotes().size();
    Manager().TriggerEvent("run", args, ServerEventSource, false);
    return ProbeNotes().size() > before ? ProbeNotes().back() : "(nothing ran)";
}

bool ResourceFixture::Logged(const std::string& line) const
{
    // The line break ties the match to the end of a line, so a text that merely begins a longer
    // line does not count.
    return log.Contains(line + "\n");
}

std::vector<std::string> ResourceFixture::Running() const
{
    std::vector<std::string> names;
    for (const auto& entry : Manager().GetResources())
        names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}
