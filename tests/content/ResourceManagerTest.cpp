/*
 * Drives the resource manager through starts, stops, restarts, ticks and its own destruction, and
 * checks the table of resources, the log and what the scripts noted. A start runs the scripts
 * before the call returns. A stop or restart is first put to the handlers of "resourceStop", then
 * merely marks the resource, and is carried out by a later manager tick. The "resourceStart" event
 * waits for a tick as well, so the place of each Tick call in a test decides what may be expected
 * after it.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResourceFixture.h"
#include "content/Resource.h"
#include "script/BudgetClock.h"

using Notes = std::vector<std::string>;

namespace
{
class ResourceManagerTest : public ResourceFixture
{
protected:
    void SetResourceList(const std::list<std::string>& names)
    {
        std::string text = "<settings>\n";
        for (const std::string& name : names)
            text += "<resource>" + name + "</resource>\n";
        const std::filesystem::path file = Scratch() / "settings.xml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when Load reads it below.
        std::ofstream(file) << text << "</settings>\n";
        server->settings = std::make_unique<Settings>();
        ASSERT_TRUE(server->settings->Load(file.string(), false));
    }
    // A resource that notes its short name when its script runs.
    void MakeNoting(const std::string& shortName)
    {
        MakeScript(shortName, "Probe.Note('" + shortName + "')\n");
    }
    // A resource that is not in the table also gives Idle, so tests that expect one to be gone
    // look at Running instead.
    ResourceState StateOf(const std::string& shortName)
    {
        Resource* resource = Manager().FindResource(Name(shortName));
        return resource ? resource->GetState() : ResourceState::Idle;
    }
};
}

TEST_F(ResourceManagerTest, StartAllStartsInListOrderAndSkipsFailures)
{
    MakeNoting("first");
    MakeNoting("second");
    // The listed script is not written, so reading the meta file fails. The next resource gets
    // past that but does not compile, which is why its first line leaves no note.
    MakeLua("badmeta", "<script src=\"gone.lua\" type=\"server\"/>");
    MakeScript("syntax", "Probe.Note('syntax')\nlocal = 1\n");
    // Six entries, of which two start. The last differs from the first in letter case alone and
    // therefore counts as already running.
    SetResourceList({Name("second"), Name("missing"), Name("badmeta"), Name("syntax"), Name("first"), Name("SECOND")});

    Manager().StartAll();

    // The notes follow the order of the list, not the order in which the resources were made.
    // Running sorts its names, so it says nothing about that order.
    EXPECT_EQ(ProbeNotes(), (Notes{"second", "first"}));
    EXPECT_EQ(Running(), (Notes{Name("first"), Name("second")}));
    for (const std::string& line :
         {std::string("info [ResourceManager] Start 6 resources."),
          "info [ResourceManager] Started resource " + Name("second") + ".",
          "error [ResourceManager] Failed to start resource " + Name("missing") + " (directory doesn't exist).",
          "error [ResourceManager] Failed to start resource " + Name("badmeta") + " (load fail).",
          "error [ResourceManager] Failed to start resource " + Name("syntax") + " (start fail).",
          "error [ResourceManager] Failed to start resource " + Name("SECOND") + " (already running).",
          "info [Resource] Started resource " + Name("first") + "."})
        EXPECT_TRUE(Logged(line)) << line << "\n" << LogText();
    EXPECT_EQ(StateOf("first"), ResourceState::Running);
}

TEST_F(ResourceManagerTest, StartLineCountsTheListEntries)
{
    struct Case
    {
        std::list<std::string> names;
        const char* line;
    };
    // The count is of entries, not of successes: none of these resources exists. The word is
    // singular for one entry and plural for zero and two.
    for (const Case& row : {Case{{}, "info [ResourceManager] Start 0 resources."},
                            Case{{"gone"}, "info [ResourceManager] Start 1 resource."},
                            Case{{"gone", "away"}, "info [ResourceManager] Start 2 resources."}})
    {
        SetResourceList(row.names);
        Manager().StartAll();
        EXPECT_TRUE(Logged(row.line)) << row.line;
    }
}

TEST_F(ResourceManagerTest, NamesAreNormalisedAndChecked)
{
    struct Case
    {
        std::string in;
        bool valid;
        std::string out;
    };
    // Backslashes become slashes, and doubled or outer slashes are dropped. "con" and "lpt1.lua"
    // are refused because Windows reserves such names for devices, even with an extension.
    for (const Case& row : {Case{"maps\\city", true, "maps/city"}, Case{"maps//city/", true, "maps/city"},
                            Case{"/race", true, "race"}, Case{"a/../b", false, ""}, Case{"..", false, ""},
                            Case{"con", false, ""}, Case{"lpt1.lua", false, ""}, Case{"", false, ""},
                            Case{"a:b", false, ""}})
    {
        std::string name = row.in;
        // The name is rewritten in place, so the row's own text is kept for the message. What a
        // refused name holds afterwards is not checked.
        EXPECT_EQ(ResourceManager::ValidateName(name), row.valid) << row.in;
        if (row.valid)
            EXPECT_EQ(name, row.out);
        else
            EXPECT_TRUE(Logged("error [ResourceManager] Invalid resource name '" + row.in + "'.")) << row.in;
    }
}

TEST_F(ResourceManagerTest, LookupIgnoresLetterCaseAndSeparators)
{
    MakeNoting("Maps/City");
    ASSERT_TRUE(Manager().StartResource(Name("Maps\\City")));
    EXPECT_EQ(Running(), Notes{Name("Maps/City")});
    EXPECT_NE(Manager().FindResource(Name("maps\\city")), nullptr);
    // The message that follows shows the name as it was asked for, with the separators put right
    // but the letters left in capitals, although the running resource is spelt "Maps/City".
    EXPECT_FALSE(Manager().StartResource(Name("MAPS//CITY")));
    EXPECT_TRUE(Logged("error [ResourceManager] Failed to start resource " + Name("MAPS/CITY") +
                       " (already running)."));
}

TEST_F(ResourceManagerTest, ServerAndSharedScriptsRunInMetaOrder)
{
    MakeLua("mixed", "<file src=\"readme.txt\"/>"
                     "<script src=\"b.lua\" type=\"shared\"/>"
                     "<script src=\"c.lua\" type=\"client\"/>"
                     "<script src=\"a.lua\" type=\"server\"/>");
    // The client script and the text file hold a note as well, so running either by mistake would
    // show in the list.
    for (const char* script : {"a", "b", "c"})
        Write("mixed", std::string(script) + ".lua", std::string("Probe.Note('") + script + "')");
    Write("mixed", "readme.txt", "Probe.Note('readme')");

    ASSERT_TRUE(Manager().StartResource(Name("mixed")));
    // The shared script stands before the server script in the meta file, so "b" comes before "a"
    // in spite of the names.
    EXPECT_EQ(ProbeNotes(), (Notes{"b", "a"}));
    // A missing HTTP server is logged as an error but does not fail the start.
    EXPECT_TRUE(Logged("error [Resource] No HTTP server to mount resource " + Name("mixed") + " on."));
}

TEST_F(ResourceManagerTest, FailedScriptDropsHandlersAndAnnouncesNothing)
{
    MakeScript("observer", "Probe.Subscribe('resourceStart', function(name) Probe.Note('start ' .. name) end)");
    MakeLua("broken", "<script src=\"one.lua\" type=\"shared\"/><script src=\"two.lua\" type=\"shared\"/>");
    Write("broken", "one.lua",
          "Probe.Note('one ran')\nProbe.Subscribe('resourceStart', function() Probe.Note('broken handler') end)");
    Write("broken", "two.lua", "this is not lua");
    // The observer is started first, so it is listening when the broken resource fails. Its own
    // "resourceStart" stays queued until the tick.
    ASSERT_TRUE(Manager().StartResource(Name("observer")));

    EXPECT_FALSE(Manager().StartResource(Name("broken")));
    Manager().Tick();

    // The first script ran before the second failed, so its note stays, but its handler is gone.
    // The observer hears of its own start and not of the failed one.
    EXPECT_EQ(ProbeNotes(), (Notes{"one ran", "start " + Name("observer")}));
    EXPECT_EQ(Running(), Notes{Name("observer")});
    EXPECT_TRUE(Logged("error [ResourceManager] Failed to start resource " + Name("broken") + " (start fail)."));
    EXPECT_NE(LogText().find("[LuaVM] Error parsing script two.lua in resource " + Name("broken")),
              std::string::npos);
}

TEST_F(ResourceManagerTest, UnreadableScriptFailsTheStart)
{
    // A folder passes the meta file's existence test; reading it fails.
    MakeLua("folder", "<script src=\"code.lua\" type=\"server\"/>");
    // Write makes the folders above a file, which turns code.lua into a folder.
    Write("folder", "code.lua/keep", "");

    EXPECT_FALSE(Manager().StartResource(Name("folder")));
    EXPECT_TRUE(Logged("error [ResourceFile] Failed to open code.lua of resource " + Name("folder") + "."));
    EXPECT_TRUE(Logged("error [Resource] Unable to open code.lua of resource " + Name("folder") + "."));
    EXPECT_TRUE(Running().empty());
}

TEST_F(ResourceManagerTest, StopTakesEffectOnTheNextTick)
{
    MakeScript("victim", "Probe.Subscribe('late', function() Probe.Note('late event') end)");
    MakeScript("watcher", "Probe.Subscribe('resourceStop', function(name) Probe.Note('stop ' .. name) end)");
    ASSERT_TRUE(Manager().StartResource(Name("victim")));
    ASSERT_TRUE(Manager().StartResource(Name("watcher")));

    EXPECT_FALSE(Manager().StopResource(Name("nothing")));
    EXPECT_TRUE(Logged("error [ResourceManager] Failed to stop resource " + Name("nothing") + " (not running)."));

    EXPECT_TRUE(Manager().StopResource(Name("victim")));
    // The stop event is triggered within the call, so the watcher has noted it before any tick.
    EXPECT_EQ(ProbeNotes(), Notes{"stop " + Name("victim")});
    EXPECT_EQ(StateOf("victim"), ResourceState::StopPending);
    // Until the next manager tick it is still there and still takes events.
    Manager().QueueEvent("late", {}, ServerEventSource, false);
    // The resource is ticked directly because a tick of the manager would also carry out the stop.
    Manager().FindResource(Name("victim"))->Tick();
    EXPECT_EQ(ProbeNotes().back(), "late event");

    Manager().Tick();
    EXPECT_EQ(Running(), Notes{Name("watcher")});
    EXPECT_TRUE(Logged("info [Resource] Stopped resource " + Name("victim") + "."));
    EXPECT_TRUE(Logged("info [ResourceManager] Stopped resource " + Name("victim") + "."));
}

TEST_F(ResourceManagerTest, CancelledStopOrRestartLeavesTheResourceRunning)
{
    MakeScript("stubborn", "Probe.Subscribe('resourceStop', function() Probe.Cancel() end)");
    MakeScript("other", "Probe.Subscribe('resourceStop', function(name) Probe.Note('saw ' .. name) end)");
    ASSERT_TRUE(Manager().StartResource(Name("stubborn")));
    ASSERT_TRUE(Manager().StartResource(Name("other")));

    EXPECT_FALSE(Manager().StopResource(Name("stubborn")));
    EXPECT_FALSE(Manager().RestartResource(Name("stubborn")));
    // Shows that neither refused request left a mark that a tick would act on.
    Manager().Tick();

    // The cancel does not keep the other handlers from running.
    EXPECT_EQ(ProbeNotes(), (Notes{"saw " + Name("stubborn"), "saw " + Name("stubborn")}));
    // Both requests were announced through "resourceStop", which is why the other resource noted
    // the same name twice.
    EXPECT_EQ(StateOf("stubborn"), ResourceState::Running);
    EXPECT_TRUE(Logged("info [ResourceManager] Stopping of resource " + Name("stubborn") + " was canceled."));
    EXPECT_TRUE(Logged("info [ResourceManager] Restart of resource " + Name("stubborn") + " was canceled."));
}

TEST_F(ResourceManagerTest, StopRequestedDuringTheTickEndsItOnTheNextTick)
{
    MakeScript("selfstop", "Probe.Subscribe('resourceStart', function(name)\n"
                           "  Probe.Note('start ' .. name)\n"
                           "  if name == '" + Name("selfstop") + "' then Probe.Note(tostring(Probe.Stop(name))) end\n"
                           "end)");
    // Started first, so its "resourceStart" is queued ahead of the one for "later".
    ASSERT_TRUE(Manager().StartResource(Name("selfstop")));
    MakeNoting("later");
    ASSERT_TRUE(Manager().StartResource(Name("later")));

    // Both "resourceStart" events are handled in this tick, also the one
    // after the stop request.
    Manager().Tick();
    // "later" comes from the script run at its start. The tick then delivers the first event,
    // where the stop request gives true, and after it the second event, which the resource still
    // handles.
    EXPECT_EQ(ProbeNotes(), (Notes{"later", "start " + Name("selfstop"), "true", "start " + Name("later")}));
    EXPECT_EQ(StateOf("selfstop"), ResourceState::StopPending);
    EXPECT_FALSE(Logged("info [Resource] Stopped resource " + Name("selfstop") + "."));

    Manager().Tick();
    EXPECT_EQ(Running(), Notes{Name("later")});
    EXPECT_TRUE(Logged("info [ResourceManager] Stopped resource " + Name("selfstop") + "."));
}

TEST_F(ResourceManagerTest, StopRequestedByItsOwnScriptsEndsItAfterTheStart)
{
    MakeScript("hasty", "Probe.Note(tostring(Probe.Stop('" + Name("hasty") + "')))");
    // The request is made while this call is still running the script. The resource must be in the
    // table by then, and the start still counts as a success.
    ASSERT_TRUE(Manager().StartResource(Name("hasty")));
    EXPECT_EQ(ProbeNotes(), Notes{"true"});
    // The end of the start must not put the state back to Running, or the request would be lost.
    EXPECT_EQ(StateOf("hasty"), ResourceState::StopPending);
    Manager().Tick();
    EXPECT_TRUE(Running().empty());
}

TEST_F(ResourceManagerTest, RestartMakesANewResource)
{
    MakeNoting("cycle");
    // Not running: a restart starts it.
    ASSERT_TRUE(Manager().RestartResource(Name("cycle")));
    EXPECT_TRUE(Logged("info [ResourceManager] Started resource " + Name("cycle") + "."));

    ASSERT_TRUE(Manager().RestartResource(Name("cycle")));
    EXPECT_EQ(StateOf("cycle"), ResourceState::RestartPending);
    Manager().Tick();
    // One note from the first start and one from the restart. The request itself runs no script
    // until the tick.
    EXPECT_EQ(ProbeNotes(), (Notes{"cycle", "cycle"}));
    EXPECT_EQ(StateOf("cycle"), ResourceState::Running);
    EXPECT_TRUE(Logged("info [Resource] Stopped resource " + Name("cycle") + "."));
    EXPECT_TRUE(Logged("info [ResourceManager] Restarted resource " + Name("cycle") + "."));

    // A restart reads the meta file again.
    MakeLua("cycle", "<script src=\"main.lua\"/>");
    // The script element now lacks its type, so the meta file no longer loads. The request is
    // still accepted, because the file is read when the tick carries it out.
    ASSERT_TRUE(Manager().RestartResource(Name("cycle")));
    Manager().Tick();
    // The old resource is already gone when loading the new one fails, so a failed restart leaves
    // nothing running.
    EXPECT_TRUE(Running().empty());
    EXPECT_TRUE(Logged("error [ResourceManager] Failed to restart resource " + Name("cycle") + " (load fail)."));
}

TEST_F(ResourceManagerTest, ResourceOverItsBudgetIsStoppedWithoutStopEvent)
{
    // The budgets' clock moves at each of the engine's checks: the handler
    // meets the time budget after a fixed count of them, on any machine.
    ScriptTest::BudgetClock budgetClock;
    MakeScript("hog", "Probe.Subscribe('resourceStart', function(name)\n"
                      "  if name ~= '" + Name("hog") + "' then return end\n"
                      "  while true do end\n"
                      "  Probe.Note('survived')\n"
                      "end)");
    MakeScript("watcher", "Probe.Subscribe('resourceStop', function(name) Probe.Note('stop ' .. name) end)");
    ASSERT_TRUE(Manager().StartResource(Name("hog")));
    ASSERT_TRUE(Manager().StartResource(Name("watcher")));

    // The hog meets its own "resourceStart" here and loops until the budget cuts it off. The stop
    // is marked within this tick and carried out by the next.
    Manager().Tick();
    EXPECT_TRUE(Logged("error [ResourceManager] Resource " + Name("hog") +
                       " exceeded its script execution limits. Stopping it."))
        << LogText();
    EXPECT_EQ(StateOf("hog"), ResourceState::StopPending);
    Manager().Tick();
    EXPECT_EQ(Running(), Notes{Name("watcher")});
    // An empty list shows two things: the loop was not left to reach the line after it, and the
    // watcher was sent no "resourceStop" for this forced stop.
    EXPECT_TRUE(ProbeNotes().empty());
}

TEST_F(ResourceManagerTest, DestructorStopsEveryResourceAndIgnoresCancels)
{
    MakeScript("stubborn", "Probe.Subscribe('resourceStop', function(name) Probe.Note(name) Probe.Cancel() end)");
    MakeNoting("plain");
    ASSERT_TRUE(Manager().StartResource(Name("stubborn")));
    ASSERT_TRUE(Manager().StartResource(Name("plain")));
    // Drops the note that the script of "plain" made at its start, which would otherwise be mixed
    // with those of the shutdown.
    ProbeNotes().clear();

    // Only the manager is destroyed, so Manager() must not be used after this. The server stays
    // until TearDown.
    server->resourceManager.reset();

    Notes notes = ProbeNotes();
    std::sort(notes.begin(), notes.end());
    // Both names were noted by the handler of "stubborn", so that resource must still be there
    // when the stop of "plain" is announced. Its cancel has no effect on either.
    EXPECT_EQ(notes, (Notes{Name("plain"), Name("stubborn")}));
    EXPECT_TRUE(Logged("info [Resource] Stopped resource " + Name("stubborn") + "."));
    EXPECT_TRUE(Logged("info [Resource] Stopped resource " + Name("plain") + "."));
}

TEST_F(ResourceManagerTest, ExportsAreCalledOnlyForServerAndShared)
{
    // "flaky" is exported twice on purpose, which gives a call a second entry to try when the
    // first one fails.
    MakeLua("lib", "<script src=\"main.lua\" type=\"server\"/>"
                   "<export function=\"add\" type=\"server\"/><export function=\"secret\" type=\"client\"/>"
                   "<export function=\"flaky\" type=\"shared\"/><export function=\"flaky\" type=\"server\"/>");
    Write("lib", "main.lua",
          "function add(a, b) return a + b end\n"
          "function secret() Probe.Note('secret ran') return 1 end\n"
          "calls = 0\n"
          "function flaky() calls = calls + 1 if calls == 1 then error('first call fails') end return calls end\n");
    ASSERT_TRUE(Manager().StartResource(Name("lib")));
    Resource* lib = Manager().FindResource(Name("lib"));

    ScriptContext::ArgumentList args;
    args.AddInteger(2);
    args.AddInteger(3);
    ScriptContext::ArgumentList results;
    ASSERT_TRUE(lib->CallExport("add", args, &results));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(results[0].value), 5);

    EXPECT_FALSE(lib->CallExport("secret", {}, nullptr));
    EXPECT_FALSE(lib->CallExport("missing", {}, nullptr));
    // The client export is refused before its function is called, or "secret ran" would be noted.
    EXPECT_TRUE(ProbeNotes().empty());

    // Emptied so that the value read below can come from this call alone.
    results.clear();
    ASSERT_TRUE(lib->CallExport("flaky", {}, &results));
    // The first entry raises an error with `calls` at 1. The next entry is then tried, raises it
    // to 2 and returns that, so a failed attempt does not end the call.
    EXPECT_EQ(std::get<int64_t>(results.at(0).value), 2);
}

TEST_F(ResourceManagerTest, RowsAndStatisticsCopyTheTable)
{
    MakeLua("rows", "<script src=\"a.lua\" type=\"server\"/><script src=\"b.lua\" type=\"client\"/>"
                    "<file src=\"c.txt\"/>");
    for (const char* file : {"a.lua", "b.lua", "c.txt"})
        Write("rows", file, "x = 1");
    ASSERT_TRUE(Manager().StartResource(Name("rows")));

    std::vector<ResourceRow> rows = Manager().GetResourceRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, Name("rows"));
    EXPECT_TRUE(rows[0].started);
    // The server script is missing from the row, which leaves the client script and the plain file
    // in their meta file order.
    ASSERT_EQ(rows[0].files.size(), 2u);
    EXPECT_EQ(rows[0].files[0].path, "b.lua");
    EXPECT_EQ(rows[0].files[0].type, ResourceFileType::ClientScript);
    EXPECT_EQ(rows[0].files[1].path, "c.txt");

    ServerStats stats = server->CollectStats();
    ASSERT_EQ(stats.resources.size(), 1u);
    EXPECT_EQ(stats.resources[0].name, Name("rows"));
    EXPECT_TRUE(stats.resources[0].started);
    // The exact figure depends on the Lua engine, so the test asks just for a peak above zero.
    EXPECT_GT(stats.resources[0].peakMemoryBytes, 0);
}

TEST_F(ResourceManagerTest, RemovalWhileTheWorkerPassesOverTheResource)
{
    // With work reported pending the worker passes over the resources without
    // pause; each removal destroys the resource while the worker may be in its
    // work, which the worker's share keeps alive.
    for (int round = 0; round < 20; ++round)
    {
        const std::string name = "busy" + std::to_string(round);
        MakeNoting(name);
        ASSERT_TRUE(Manager().StartResource(Name(name)));
        // Set before the worker is woken, so that it finds work waiting when it looks.
        Manager().FindResource(Name(name))->GetBackground()->pendingWork = 1;
        Manager().Notify();
        ASSERT_TRUE(Manager().StopResource(Name(name)));
        // The stop above merely marks the resource. It is taken from the table here, while the
        // worker may still be busy with it.
        Manager().Tick();
    }
    EXPECT_TRUE(Running().empty());
}
