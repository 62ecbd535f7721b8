// The Resource natives, called by real Lua resources.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResourceFixture.h"
#include "content/Resource.h"

using Notes = std::vector<std::string>;

namespace
{
class ResourceNativesTest : public ResourceFixture
{
protected:
    void SetUp() override
    {
        ResourceFixture::SetUp();
        StartDriver("driver");
    }
    // A resource with exports of every kind.
    void StartLibrary()
    {
        MakeLua("lib", "<script src=\"main.lua\" type=\"server\"/>"
                       "<export function=\"divmod\" type=\"server\"/><export function=\"nothing\" type=\"shared\"/>"
                       "<export function=\"echo\" type=\"server\"/><export function=\"secret\" type=\"client\"/>"
                       "<export function=\"broken\" type=\"server\"/><export function=\"again\" type=\"server\"/>");
        Write("lib", "main.lua",
              "function divmod(a, b) return a // b, a % b, 'done' end\n"
              "function nothing() end\n"
              "function echo(t) return t.name, #t.list end\n"
              "function secret() return 1 end\n"
              "function broken() error('broke') end\n"
              "function again(a) return Resource.Call(Resource.GetCurrentName(), 'divmod', {a, 2}) end\n");
        ASSERT_TRUE(Manager().StartResource(Name("lib")));
    }
    // Lua text of a call of `native` with the full name of a resource.
    std::string Call(const std::string& native, const std::string& shortName, const std::string& rest = "")
    {
        return "return Resource." + native + "('" + Name(shortName) + "'" + rest + ")";
    }
};
}

TEST_F(ResourceNativesTest, CallPassesArgumentsAndEveryResult)
{
    StartLibrary();
    const std::string lib = Name("lib");
    const struct
    {
        std::string code;
        std::string result;
    } cases[] = {
        {Call("Call", "lib", ", 'divmod', {17, 5}"), "ok 3 2 done"},
        {"return select('#', " + Call("Call", "lib", ", 'nothing', {}").substr(7) + ")", "ok 0"},
        {Call("Call", "lib", ", 'echo', {{name = 'x', list = {1, 2, 3}}}"), "ok x 3"},
        // A resource may call its own exports.
        {Call("Call", "lib", ", 'again', {7}"), "ok 3 1 done"},
        {Call("Call", "lib", ", 'secret', {}"), "error chunk:1: Failed to call exported function secret of resource " +
                                                    lib + "."},
        {Call("Call", "lib", ", 'missing', {}"),
         "error chunk:1: Failed to call exported function missing of resource " + lib + "."},
        {Call("Call", "lib", ", 'broken', {}"),
         "error chunk:1: Failed to call exported function broken of resource " + lib + "."},
        {"return Resource.Call('nowhere', 'f', {})", "error chunk:1: Resource nowhere doesn't exist."},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Run(row.code), row.result) << row.code;

    // A stop only marks the resource; once it is gone its exports are too.
    EXPECT_EQ(Run(Call("Stop", "lib")), "ok true");
    EXPECT_EQ(Run(Call("Call", "lib", ", 'divmod', {1, 1}")), "ok 1 0 done");
    Manager().Tick();
    EXPECT_EQ(Run(Call("Call", "lib", ", 'divmod', {1, 1}")), "error chunk:1: Resource " + lib + " doesn't exist.");
    // Started again, it is a resource of its own, which calls find.
    StartLibrary();
    EXPECT_EQ(Run(Call("Call", "lib", ", 'divmod', {1, 1}")), "ok 1 0 done");
}

TEST_F(ResourceNativesTest, LuaExportsProxiesKnowTheirResourceAcrossCollections)
{
    // Proxies of one resource share what they know of it: one read before a
    // collection and one after, in another letter case, both still call it,
    // while a proxy read before its resource ran never does.
    EXPECT_EQ(Run("early = Exports['" + Name("lib") + "']"), "ok");
    StartLibrary();
    const std::string code = "local before = Exports['" + Name("lib") +
                             "']\n"
                             "collectgarbage() collectgarbage()\n"
                             "local after = Exports['" + Name("LIB") +
                             "']\n"
                             "kept = after\n"
                             "local q = before:divmod(17, 5)\n"
                             "local _, r = after:divmod(9, 4)\n"
                             "return q, r, early:divmod(1, 1), rawequal(before, Exports['" + Name("lib") + "'])";
    EXPECT_EQ(Run(code), "ok 3 1 nil false");

    // A kept proxy checks again at every call.
    EXPECT_EQ(Run(Call("Stop", "lib")), "ok true");
    Manager().Tick();
    EXPECT_EQ(Run("return kept:divmod(1, 1)"), "ok nil");
}

TEST_F(ResourceNativesTest, CallsThatDoNotFitOnAStackAreRefused)
{
    // A Lua stack holds at most a million values: arguments that do not fit
    // the target's stack are refused before the call, results that do not fit
    // the caller's after it; either way both resources go on.
    MakeLua("lib", "<script src=\"main.lua\" type=\"server\"/><export function=\"count\" type=\"server\"/>"
                   "<export function=\"many\" type=\"server\"/>");
    Write("lib", "main.lua",
          "function count(...) return select('#', ...) end\n"
          "function many(n) return table.unpack({}, 1, n) end\n");
    ASSERT_TRUE(Manager().StartResource(Name("lib")));
    const std::string call = "return Resource.Call('" + Name("lib") + "', ";
    // Values the driver's own frame already holds, beside those that come back.
    const std::string crowd = "table.unpack({}, 1, 100)";
    const struct
    {
        std::string code;
        std::string result;
    } cases[] = {
        {"local t = {} for i = 1, 1000001 do t[i] = i end " + call + "'count', t)",
         "error chunk:1: Failed to call exported function count of resource " + Name("lib") + "."},
        {call + "'many', {999950}, " + crowd + ")",
         "error chunk:1: The results of exported function many of resource " + Name("lib") +
             " do not fit on the script stack."},
        {call + "'count', {1, 2, 3})", "ok 3"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Run(row.code), row.result) << row.code.substr(0, 80);
}

TEST_F(ResourceNativesTest, GetStateFollowsTheResource)
{
    // While its scripts run for its start, a resource is loaded, and its
    // exports cannot be called yet.
    MakeLua("lib", "<script src=\"main.lua\" type=\"server\"/><export function=\"f\" type=\"server\"/>");
    Write("lib", "main.lua",
          "function f() return 1 end\n"
          "Probe.Note('own ' .. Resource.GetState(Resource.GetCurrentName()))\n"
          "Probe.Note('own call ' .. tostring(pcall(Resource.Call, Resource.GetCurrentName(), 'f', {})))\n");
    ASSERT_TRUE(Manager().StartResource(Name("lib")));
    EXPECT_EQ(ProbeNotes(), (Notes{"own loaded", "own call false"}));

    std::string upper = Name("LIB");
    const struct
    {
        std::string name;
        const char* state;
    } cases[] = {
        {Name("lib"), "started"},
        {upper, "started"},
        {Name("/lib"), "started"},
        {Name("../lib"), "unknown"},
        {"nowhere", "unknown"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Run("return Resource.GetState('" + row.name + "')"), std::string("ok ") + row.state) << row.name;

    // A pending stop still reads as started, until the resource is gone.
    EXPECT_EQ(Run(Call("Stop", "lib")), "ok true");
    EXPECT_EQ(Run(Call("GetState", "lib")), "ok started");
    Resource* lib = Manager().FindResource(Name("lib"));
    lib->Stop();
    EXPECT_EQ(Run(Call("GetState", "lib")), "ok loaded");
    lib->Unload();
    EXPECT_EQ(Run(Call("GetState", "lib")), "ok stopped");
    Manager().Tick();
    EXPECT_EQ(Run(Call("GetState", "lib")), "ok unknown");
}

TEST_F(ResourceNativesTest, StartStopAndRestartFromAScript)
{
    MakeScript("b", "Probe.Note('b runs')\n");
    MakeScript("keeper", "Events.Subscribe('resourceStop', function(name)\n"
                         "  if name == Resource.GetCurrentName() then Events.Cancel() end\n"
                         "end)\n");
    EXPECT_EQ(Run("return Resource.GetCurrentName()"), "ok " + Name("driver"));

    const struct
    {
        std::string code;
        const char* result;
    } cases[] = {
        {Call("Start", "b"), "ok true"},
        {Call("Start", "b"), "ok false"},
        {Call("Start", "keeper"), "ok true"},
        {Call("Start", "missing"), "ok false"},
        {"return Resource.Start('../up')", "ok false"},
        {Call("Stop", "missing"), "ok false"},
        {Call("Restart", "b"), "ok true"},
        // Its own "resourceStop" handler keeps it running.
        {Call("Stop", "keeper"), "ok false"},
        {Call("Restart", "keeper"), "ok false"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Run(row.code), row.result) << row.code;
    EXPECT_TRUE(Logged("info [ResourceManager] Stopping of resource " + Name("keeper") + " was canceled."));

    ProbeNotes().clear();
    Manager().Tick();
    EXPECT_EQ(ProbeNotes(), Notes{"b runs"});
    EXPECT_TRUE(Logged("info [ResourceManager] Restarted resource " + Name("b") + "."));
    EXPECT_EQ(Running(), (Notes{Name("b"), Name("driver"), Name("keeper")}));
}

TEST_F(ResourceNativesTest, ResourceMayStopItselfAndGoesOnUntilTheNextTick)
{
    MakeScript("quitter", "Events.Subscribe('quit', function()\n"
                          "  local stopped = Resource.Stop(Resource.GetCurrentName())\n"
                          "  Probe.Note('stopped ' .. tostring(stopped) .. ', still '\n"
                          "             .. Resource.GetState(Resource.GetCurrentName()))\n"
                          "end)\n");
    ASSERT_TRUE(Manager().StartResource(Name("quitter")));
    Manager().TriggerEvent("quit", {}, ServerEventSource, false);
    EXPECT_EQ(ProbeNotes(), Notes{"stopped true, still started"});
    Manager().Tick();
    EXPECT_EQ(Running(), Notes{Name("driver")});
}

TEST_F(ResourceNativesTest, ArgumentErrors)
{
    const struct
    {
        const char* code;
        const char* error;
    } cases[] = {
        {"Resource.GetState()", "bad argument #1 to 'GetState' (string expected, got no value)"},
        {"Resource.Call('a', 'f')", "bad argument #3 to 'Call' (table expected, got no value)"},
        {"Resource.Call('a', {}, {})", "bad argument #2 to 'Call' (string expected, got table)"},
        {"Resource.Start({})", "bad argument #1 to 'Start' (string expected, got table)"},
        {"Resource.Stop(true)", "bad argument #1 to 'Stop' (string expected, got boolean)"},
        {"Resource.Restart()", "bad argument #1 to 'Restart' (string expected, got no value)"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Run(row.code), std::string("error chunk:1: ") + row.error) << row.code;
}
