// Calls between resources nest only so deep: real Lua resources in a ring,
// each calling the next through an export or a triggered event.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResourceFixture.h"
#include "content/ResourceCallDepth.h"

using Notes = std::vector<std::string>;

namespace
{
constexpr int RingSize = 40;

class ResourceCallDepthTest : public ResourceFixture
{
protected:
    void SetUp() override
    {
        ResourceFixture::SetUp();
        StartDriver("driver");
    }

    // Resource i of the ring passes n + 1 on to resource i + 1, by the export
    // "hop" and by the event "ring<i + 1>". A call that is refused notes its
    // error, so each hop answers the deepest n that got through.
    void StartRing()
    {
        for (int i = 0; i < RingSize; ++i)
        {
            const std::string next = std::to_string((i + 1) % RingSize);
            MakeLua("r" + std::to_string(i),
                    "<script src=\"main.lua\" type=\"server\"/><export function=\"hop\" type=\"server\"/>");
            Write("r" + std::to_string(i), "main.lua",
                  "function hop(n)\n"
                  "  local ok, result = pcall(Resource.Call, '" + Name("r" + next) + "', 'hop', {n + 1})\n"
                  "  if ok then return result end\n"
                  "  Probe.Note(n .. ' ' .. result)\n"
                  "  return n\n"
                  "end\n"
                  "Events.Subscribe('ring" + std::to_string(i) + "', function(n)\n"
                  "  local ok, result = pcall(Events.Call, 'ring" + next + "', {n + 1})\n"
                  "  if not ok then Probe.Note(n .. ' ' .. result) end\n"
                  "end)\n");
            ASSERT_TRUE(Manager().StartResource(Name("r" + std::to_string(i))));
        }
    }
};
}

TEST_F(ResourceCallDepthTest, RingOfResourcesIsCutAtTheBoundWithAScriptError)
{
    StartRing();
    // The test's own trigger of the driver's handler is the first level, so
    // the hop that runs at the bound is number MaxDepth - 1.
    const std::string deepest = std::to_string(ResourceCallDepth::MaxDepth - 1);
    // Called through pcall, the refused native has no script line to name.
    const std::string refusal = deepest + " " + ResourceCallDepth::RefusalText();
    const struct
    {
        const char* through;
        std::string code;
        std::string result;
    } cases[] = {
        {"exports", "return Resource.Call('" + Name("r0") + "', 'hop', {1})", "ok " + deepest},
        {"events", "return Events.Call('ring0', {1})", "ok true"},
        // The levels are given back: the same call is cut at the same hop.
        {"exports again", "return Resource.Call('" + Name("r0") + "', 'hop', {1})", "ok " + deepest},
    };
    for (const auto& row : cases)
    {
        ProbeNotes().clear();
        EXPECT_EQ(Run(row.code), row.result) << row.through;
        EXPECT_EQ(ProbeNotes(), (Notes{refusal, row.result})) << row.through;
    }
    EXPECT_EQ(Running().size(), RingSize + 1u);
}

TEST_F(ResourceCallDepthTest, EventTheServerTriggersPastTheBoundIsRefusedAndLogged)
{
    // At the bound a stop request cannot announce "resourceStop", so it does
    // not happen.
    MakeLua("deep", "<script src=\"main.lua\" type=\"server\"/><export function=\"nest\" type=\"server\"/>");
    Write("deep", "main.lua",
          "Events.Subscribe('resourceStop', function(name) Probe.Note('stop of ' .. name) end)\n"
          "function nest(n)\n"
          "  if n > 0 then return Resource.Call(Resource.GetCurrentName(), 'nest', {n - 1}) end\n"
          "  return Resource.Stop(Resource.GetCurrentName())\n"
          "end\n");
    ASSERT_TRUE(Manager().StartResource(Name("deep")));
    const std::string call = "return Resource.Call('" + Name("deep") + "', 'nest', {";

    // The test's trigger and the driver's call are two levels; 29 more nested
    // calls leave room for the trigger of "resourceStop", 30 do not.
    EXPECT_EQ(Run(call + std::to_string(ResourceCallDepth::MaxDepth - 2) + "})"), "ok false");
    EXPECT_TRUE(Logged("error [ResourceEventManager] Event resourceStop was refused. " +
                       ResourceCallDepth::RefusalText()));
    EXPECT_EQ(ProbeNotes(), Notes{"ok false"});
    ProbeNotes().clear();
    EXPECT_EQ(Run(call + std::to_string(ResourceCallDepth::MaxDepth - 3) + "})"), "ok true");
    EXPECT_EQ(ProbeNotes().front(), "stop of " + Name("deep"));
}
