// Stops and restarts asked for while the resource's own code is on the stack:
// during its load, from handlers and exports its load reaches, and from its
// exports while it runs. The engine that runs that code must outlive it; the
// request is carried out once, on the next tick.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResourceFixture.h"

using Notes = std::vector<std::string>;

namespace
{
// The fixture keeps two resources running in each test. The driver is where Run executes its Lua
// text, and the helper is the other resource that asks for a stop or restart, through its "poke"
// and "loaded" handlers or its stopTwice export.
class ResourceRequestDuringCodeTest : public ResourceFixture
{
protected:
    void SetUp() override
    {
        ResourceFixture::SetUp();
        StartDriver("driver");
        // Stops or restarts the resource it is told of, twice over.
        MakeLua("helper", "<script src=\"main.lua\" type=\"server\"/><export function=\"stopTwice\" type=\"server\"/>");
        // The counts live in the helper, which keeps running, so they survive the restart of the
        // resource they count. A resource that calls "loaded" from its load calls it again when
        // the restart reruns that load. The count is then 2 and nothing more is asked; without it,
        // each load would request another restart.
        Write("helper", "main.lua",
              "Events.Subscribe('poke', function(name) Resource.Stop(name) Resource.Stop(name) end)\n"
              "local loads = {}\n"
              "Events.Subscribe('loaded', function(name)\n"
              "  loads[name] = (loads[name] or 0) + 1\n"
              "  if loads[name] == 1 then Resource.Restart(name) Resource.Restart(name) end\n"
              "end)\n"
              "function stopTwice(name) Resource.Stop(name) Resource.Stop(name) end\n");
        // The helper has to run before the resources of a test start, since their load may call
        // its handlers or its export.
        ASSERT_TRUE(Manager().StartResource(Name("helper")));
    }
};
}

TEST_F(ResourceRequestDuringCodeTest, RequestsWhileItsCodeRunsEndItOnceOnTheNextTick)
{
    // The name in Lua quotes, ready to be pasted into the script text below.
    const std::string helper = "'" + Name("helper") + "'";
    const struct
    {
        const char* shape;
        // Lua text that refers to `me`, a local that the generated script defines before it.
        std::string requests;
        bool restarts;
    } cases[] = {
        {"stop twice", "Resource.Stop(me) Resource.Stop(me)", false},
        {"restart, then stop", "Resource.Restart(me) Resource.Stop(me)", false},
        {"another stops it twice from a handler", "Events.Call('poke', {me})", false},
        {"an export of another stops it twice", "Resource.Call(" + helper + ", 'stopTwice', {me})", false},
        {"its own handler stops it twice",
         "Events.Subscribe('own', function() Resource.Stop(me) Resource.Stop(me) end) Events.Call('own')", false},
        {"another restarts it twice, the first time only", "Events.Call('loaded', {me})", true},
    };
    // The load runs while the resource is starting; its export, once it runs.
    for (bool inLoad : {true, false})
    {
        int index = 0;
        for (const auto& row : cases)
        {
            const std::string shape = std::string(row.shape) + (inLoad ? ", in its load" : ", in its export");
            // The index begins again at 0 in both passes, so the sixth row, the one that restarts,
            // makes "load5" and "export5". Separate names also keep the log counts of one shape
            // apart from those of another.
            const std::string shortName = (inLoad ? "load" : "export") + std::to_string(index++);
            const std::string name = Name(shortName);
            MakeLua(shortName, "<script src=\"main.lua\" type=\"server\"/><export function=\"quit\" type=\"server\"/>");
            const std::string code = row.requests + "\nProbe.Note('went on')\n";
            // In the first pass the requests are top-level code and run during the start. In the
            // second they are the body of quit and run only when the driver calls it. The note
            // after them shows that a request does not cut the running code short.
            Write(shortName, "main.lua",
                  "local me = Resource.GetCurrentName()\n" + (inLoad ? code : "function quit()\n" + code + "end\n"));
            // A restart in the previous round may have run the load again and noted "went on" a
            // second time, and Run leaves its result among the notes as well.
            ProbeNotes().clear();

            // The start succeeds even when the load has asked for a stop, because the request is
            // only recorded.
            ASSERT_TRUE(Manager().StartResource(name)) << shape;
            if (!inLoad)
            {
                EXPECT_EQ(Run("return Resource.Call('" + name + "', 'quit', {})"), "ok") << shape;
            }
            EXPECT_EQ(ProbeNotes(), inLoad ? Notes{"went on"} : (Notes{"went on", "ok"})) << shape;
            EXPECT_NE(Manager().FindResource(name), nullptr) << shape;

            Manager().Tick();
            // This line comes from the resource and is expected for stops and restarts alike. The
            // manager's own line, checked next, tells which of the two was carried out.
            EXPECT_EQ(LoggedCount("info [Resource] Stopped resource " + name + "."), 1u) << shape;
            if (row.restarts)
            {
                EXPECT_EQ(LoggedCount("info [ResourceManager] Restarted resource " + name + "."), 1u) << shape;
                EXPECT_NE(Manager().FindResource(name), nullptr) << shape;
            }
            else
            {
                EXPECT_EQ(LoggedCount("info [ResourceManager] Stopped resource " + name + "."), 1u) << shape;
                EXPECT_EQ(Manager().FindResource(name), nullptr) << shape;
            }
        }
    }
    // One more tick shows that no request is left over: the two restarted resources stay up and
    // the stopped ones stay away.
    Manager().Tick();
    EXPECT_EQ(Running(), (Notes{Name("driver"), Name("export5"), Name("helper"), Name("load5")}));
}

// A request that a "resourceStop" handler makes for the resource being
// announced joins that announcement: the handlers run once, whatever they
// ask, and the latest request wins.
TEST_F(ResourceRequestDuringCodeTest, RequestsFromHandlersOfItsStopJoinTheAnnouncement)
{
    const struct
    {
        const char* requests;
        bool restarted;
    } cases[] = {
        {"Resource.Stop(me)", false},
        {"Resource.Stop(me) Resource.Stop(me)", false},
        {"Resource.Stop(me) Resource.Restart(me)", true},
        {"Resource.Restart(me) Resource.Stop(me)", false},
        // Each stops the other from its handler.
        {"Resource.Stop(partner)", false},
    };
    int index = 0;
    for (const auto& row : cases)
    {
        const std::string suffix = std::to_string(index++);
        const std::string keeper = Name("keeper" + suffix);
        const std::string partner = Name("partner" + suffix);
        // A "resourceStop" handler also hears of other resources, so it returns unless the name is
        // its own. Partners of earlier rows are still running and would otherwise add notes to
        // later ones.
        const std::string handler = "local me = Resource.GetCurrentName()\n"
                                    "Events.Subscribe('resourceStop', function(name)\n"
                                    "  if name ~= me then return end\n"
                                    "  Probe.Note('stop of ' .. me)\n";
        MakeScript("keeper" + suffix, handler + "  local partner = '" + partner + "'\n  " + row.requests + "\nend)\n");
        MakeScript("partner" + suffix, handler + "  Resource.Stop('" + keeper + "')\nend)\n");
        ASSERT_TRUE(Manager().StartResource(keeper));
        ASSERT_TRUE(Manager().StartResource(partner));
        // Looks at the requests alone, not at the whole script, where every keeper declares
        // `partner`.
        const bool mutual = std::string(row.requests).find("partner") != std::string::npos;
        ProbeNotes().clear();

        EXPECT_TRUE(Manager().StopResource(keeper)) << row.requests;
        // In the mutual row, stopping the keeper notes it and stops the partner, whose handler
        // notes itself and stops the keeper again. The keeper is already being announced, so the
        // chain ends there with two notes.
        EXPECT_EQ(ProbeNotes(), mutual ? (Notes{"stop of " + keeper, "stop of " + partner}) : Notes{"stop of " + keeper})
            << row.requests;
        Manager().Tick();
        EXPECT_EQ(Manager().FindResource(keeper) != nullptr, row.restarted) << row.requests;
        EXPECT_EQ(Manager().FindResource(partner) == nullptr, mutual) << row.requests;
    }
}
