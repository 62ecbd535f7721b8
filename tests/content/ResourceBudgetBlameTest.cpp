// The budget stops the resource whose code ran over it, also when that code
// went on past the check (its error swallowed or turned into a warning) and
// called into other resources before it unwound: those run inside the same
// outermost call, and must carry on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResourceFixture.h"
#include "script/BudgetClock.h"

using Notes = std::vector<std::string>;

namespace
{
class ResourceBudgetBlameTest : public ResourceFixture
{
protected:
    void SetUp() override
    {
        ResourceFixture::SetUp();
        // Both sinks run a loop long enough for their engines' own checks to
        // read the clock a few times, and far too short to spend a budget.
        MakeScript("luasink", "Events.Subscribe('sink', function()\n"
                              "  local n = 0\n"
                              "  for i = 1, 5000 do n = n + i end\n"
                              "  Probe.Note('lua sink ' .. n)\n"
                              "end)\n");
        MakeJs("jssink", "Events.Subscribe('sink', () => {\n"
                         "  let n = 0;\n"
                         "  for (let i = 1; i <= 5000; i++) n += i;\n"
                         "  Probe.Note('js sink ' + n);\n"
                         "});\n");
        ASSERT_TRUE(Manager().StartResource(Name("luasink")));
        ASSERT_TRUE(Manager().StartResource(Name("jssink")));
    }
    void MakeJs(const std::string& shortName, const std::string& source) const
    {
        Write(shortName, "meta.xml", "<meta type=\"javascript\"><script src=\"main.js\" type=\"server\"/></meta>\n");
        Write(shortName, "main.js", source);
    }
    bool IsMarked(const std::string& shortName) const
    {
        Resource* resource = Manager().FindResource(Name(shortName));
        return resource && resource->GetVM() && resource->GetVM()->IsLimitExceeded();
    }
};
}

TEST_F(ResourceBudgetBlameTest, TheResourceWhoseCodeRanOverIsStoppedAndTheOnesItCalledCarryOn)
{
    // A tenth of a second at every reading: a budget is fifty readings.
    ScriptTest::BudgetClock clock(100'000);
    const struct
    {
        const char* how;
        bool javascript;
        const char* handler;
    } cases[] = {
        {"a getter that loops, its error swallowed by the argument read", true,
         "Events.Call('sink', [{get x() { for (;;) {} }}]);"},
        {"a block refused at the ceiling, its error caught", true,
         "try { new ArrayBuffer(400 * 1024 * 1024); } catch (e) {} Events.Call('sink');"},
        {"a block refused at the budget, its error caught", false,
         "pcall(string.rep, 'x', 300 * 1024 * 1024) Events.Call('sink')"},
    };
    int index = 0;
    for (const auto& row : cases)
    {
        const std::string culprit = "culprit" + std::to_string(index++);
        if (row.javascript)
            MakeJs(culprit, std::string("Events.Subscribe('go', () => { ") + row.handler + " });\n");
        else
            MakeScript(culprit, std::string("Events.Subscribe('go', function() ") + row.handler + " end)\n");
        ASSERT_TRUE(Manager().StartResource(Name(culprit))) << row.how;
        ProbeNotes().clear();

        Manager().TriggerEvent("go", {}, ServerEventSource, false);
        EXPECT_EQ(ProbeNotes(), (Notes{"lua sink 12502500", "js sink 12502500"})) << row.how;
        EXPECT_TRUE(IsMarked(culprit)) << row.how;
        EXPECT_FALSE(IsMarked("luasink")) << row.how;
        EXPECT_FALSE(IsMarked("jssink")) << row.how;

        Manager().Tick();
        Manager().Tick();
        EXPECT_TRUE(Logged("error [ResourceManager] Resource " + Name(culprit) +
                           " exceeded its script execution limits. Stopping it."))
            << row.how;
        EXPECT_EQ(Running(), (Notes{Name("jssink"), Name("luasink")})) << row.how;
    }
    EXPECT_FALSE(LogText().find("luasink exceeded") != std::string::npos) << LogText();
    EXPECT_FALSE(LogText().find("jssink exceeded") != std::string::npos) << LogText();
}
