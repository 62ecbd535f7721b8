/*
 * Runs Lua handlers in real resources and checks how an event travels to them. A triggered event
 * runs its handlers before the call returns and gives false when one of them cancels; a queued
 * event waits for a tick. The scripts report through Probe.Note, so the expected list also fixes
 * the order of execution, except where a test sorts the notes first. Handlers may trigger events,
 * subscribe or start resources while an event is under way, and several tests pin down which event
 * such a change first affects.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResourceFixture.h"
#include "content/Resource.h"

using Notes = std::vector<std::string>;

namespace
{
class ResourceEventTest : public ResourceFixture
{
protected:
    // The script runs during the start, so its subscriptions are in place when this returns. A
    // failed assertion leaves this helper but not the test that called it.
    void Start(const std::string& shortName, const std::string& source)
    {
        MakeScript(shortName, source);
        ASSERT_TRUE(Manager().StartResource(Name(shortName)));
    }
};
}

TEST_F(ResourceEventTest, CancelReachesTheCallerAndEveryHandlerStillRuns)
{
    Start("a", "Probe.Subscribe('vote', function() Probe.Note('a1') Probe.Cancel() end)\n"
               "Probe.Subscribe('vote', function() Probe.Note('a2') end)");
    Start("b", "Probe.Subscribe('vote', function() Probe.Note('b') end)");

    EXPECT_FALSE(Manager().TriggerEvent("vote", {}, ServerEventSource, false));
    // The answer is static and outlives the trigger: it describes the last one that finished.
    EXPECT_TRUE(ResourceEventManager::WasLastCanceled());
    Notes notes = ProbeNotes();
    // Sorted because the order in which two resources are served is not part of what is checked.
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (Notes{"a1", "a2", "b"}));

    // No handler at all: nobody cancelled.
    EXPECT_TRUE(Manager().TriggerEvent("nobody", {}, ServerEventSource, false));
    // A trigger that finds no handler still resets the answer, here from true to false.
    EXPECT_FALSE(ResourceEventManager::WasLastCanceled());
    // Outside any triggered event a cancel changes nothing.
    ResourceEventManager::CancelEvent();
    // A cancel made outside a trigger must not be stored and then applied to the next one.
    EXPECT_TRUE(Manager().TriggerEvent("nobody", {}, ServerEventSource, false));
}

TEST_F(ResourceEventTest, NestedTriggerKeepsItsOwnCancellation)
{
    Start("a", "Probe.Subscribe('inner', function() Probe.Cancel() end)\n"
               "Probe.Subscribe('outer', function()\n"
               "  Probe.Note('inner ' .. tostring(Probe.Trigger('inner')))\n"
               "  Probe.Note('last canceled ' .. tostring(Probe.WasLastCanceled()))\n"
               "end)\n"
               "Probe.Subscribe('queued', function() Probe.Cancel() Probe.Note('queued') end)");

    // The inner trigger gives false to the script and sets the last answer to true while "outer"
    // is still running. When "outer" ends, its own result replaces that answer, so the caller sees
    // an event nobody cancelled.
    EXPECT_TRUE(Manager().TriggerEvent("outer", {}, ServerEventSource, false));
    EXPECT_FALSE(ResourceEventManager::WasLastCanceled());
    EXPECT_EQ(ProbeNotes(), (Notes{"inner false", "last canceled true"}));

    // A cancel inside a queued event's handler has no trigger to cancel.
    Manager().QueueEvent("queued", {}, ServerEventSource, false);
    Manager().Tick();
    EXPECT_EQ(ProbeNotes().back(), "queued");
    // Shows that the cancel made during the tick did not stay behind for this trigger.
    EXPECT_TRUE(Manager().TriggerEvent("outer", {}, ServerEventSource, false));
}

TEST_F(ResourceEventTest, RemoteEventsReachOnlyHandlersThatAllowThem)
{
    Start("a", "Probe.Subscribe('chat', function(text, n) Probe.Note('open ' .. text .. ' ' .. n .. ' from ' "
               ".. Probe.Source()) end, true)\n"
               "Probe.Subscribe('chat', function() Probe.Note('closed') end)");
    ScriptContext::ArgumentList args;
    args.AddString("hello");
    args.AddInteger(42);

    // 7 is the source the handler reads through Probe.Source, and the final true marks the event
    // as remote.
    Manager().QueueEvent("chat", args, 7, true);
    Manager().Tick();
    // The first handler passed true as the third argument of Subscribe and runs. The second did
    // not, so it is skipped with a warning while the event goes on.
    EXPECT_EQ(ProbeNotes(), Notes{"open hello 42 from 7"});
    EXPECT_TRUE(Logged("warning [ResourceEvent] A handler of event chat in resource " + Name("a") +
                       " doesn't allow to be triggered remotely."));

    Manager().TriggerEvent("chat", args, ServerEventSource, false);
    // The notes pile up, so the first entry is still the remote event's. Triggered locally, both
    // handlers run, and ServerEventSource reads as 65535 in the script.
    EXPECT_EQ(ProbeNotes(), (Notes{"open hello 42 from 7", "open hello 42 from 65535", "closed"}));
    // The source stays that of the last event handled.
    EXPECT_EQ(Manager().FindResource(Name("a"))->GetSource(), ServerEventSource);
}

TEST_F(ResourceEventTest, HandlerSubscribedDuringTheWalkRunsFromTheNextEvent)
{
    Start("a", "subscribed = false\n"
               "Probe.Subscribe('ping', function()\n"
               "  Probe.Note('first')\n"
               "  if not subscribed then\n"
               "    subscribed = true\n"
               "    Probe.Subscribe('ping', function() Probe.Note('second') end)\n"
               "  end\n"
               "end)");

    // The new handler joins the list that is being walked but must not be called in this walk. The
    // script's flag limits it to one extra handler, so the second event gives exactly "first" and
    // "second".
    Manager().TriggerEvent("ping", {}, ServerEventSource, false);
    EXPECT_EQ(ProbeNotes(), Notes{"first"});
    Manager().TriggerEvent("ping", {}, ServerEventSource, false);
    EXPECT_EQ(ProbeNotes(), (Notes{"first", "first", "second"}));
}

TEST_F(ResourceEventTest, TriggersReachTheResourcesHandlingTheNameAsTheyComeAndGo)
{
    // b starts inside a's handler and subscribes at once: it takes part from
    // the next event on, like a handler subscribed during the walk.
    Start("a", "Probe.Subscribe('ping', function()\n"
               "  Probe.Note('a')\n"
               "  if not started then started = true Probe.Start('" + Name("b") + "') end\n"
               "end)");
    MakeScript("b", "Probe.Subscribe('ping', function() Probe.Note('b') end)\n"
                    "Probe.Subscribe('ping', function() Probe.Note('b again') end)");
    // The script of b has run and subscribed by the time this returns, yet neither of its handlers
    // noted anything.
    Manager().TriggerEvent("ping", {}, ServerEventSource, false);
    EXPECT_EQ(ProbeNotes(), Notes{"a"});

    // Each step builds on the state the one before left. A null request means that b is tested as
    // it stands, already running from a's handler.
    const struct
    {
        const char* step;
        bool (ResourceManager::*request)(std::string);
        Notes expected;
    } steps[] = {
        {"running", nullptr, {"a", "b", "b again"}},
        {"restarted", &ResourceManager::RestartResource, {"a", "b", "b again"}},
        {"stopped", &ResourceManager::StopResource, {"a"}},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.step);
        if (step.request)
        {
            ASSERT_TRUE((Manager().*step.request)(Name("b")));
        }
        // A restart or stop is carried out by the tick, so the trigger below would otherwise still
        // meet the old b. In a the flag `started` stays set, which keeps its handler from starting
        // b again after the stop.
        Manager().Tick();
        ProbeNotes().clear();
        EXPECT_TRUE(Manager().TriggerEvent("ping", {}, ServerEventSource, false));
        Notes notes = ProbeNotes();
        std::sort(notes.begin(), notes.end());
        EXPECT_EQ(notes, step.expected);
    }
}

TEST_F(ResourceEventTest, EventsQueuedWhileTheQueueRunsAreDeliveredAtOnce)
{
    Start("a", "Probe.Subscribe('one', function() Probe.Note('one') Probe.Start('" + Name("b") + "') end)\n"
               "Probe.Subscribe('resourceStart', function(name) Probe.Note('a saw ' .. name) end)");
    MakeScript("b", "Probe.Subscribe('resourceStart', function(name) Probe.Note('b saw ' .. name) end)");
    Manager().Tick();  // a's own "resourceStart"
    ProbeNotes().clear();

    Manager().QueueEvent("one", {}, ServerEventSource, false);
    Manager().Tick();
    // Makes sure that b, which was started in the middle of the first tick, has had a tick of its
    // own.
    Manager().Tick();
    // b's "resourceStart" reaches a within the same queue run; b gets it
    // on its own tick.
    EXPECT_EQ(ProbeNotes(), (Notes{"one", "a saw " + Name("b"), "b saw " + Name("b")}));
}

TEST_F(ResourceEventTest, FailingHandlerIsLoggedAndTheOthersRun)
{
    Start("a", "Probe.Subscribe('boom', function() error('handler broke') end)\n"
               "Probe.Subscribe('boom', function() Probe.Note('after') end)");
    // An error in a handler does not count as a cancel, so the trigger still gives true.
    EXPECT_TRUE(Manager().TriggerEvent("boom", {}, ServerEventSource, false));
    EXPECT_EQ(ProbeNotes(), Notes{"after"});
    EXPECT_TRUE(Logged("error [ResourceEvent] Failed to call a handler function of event boom in resource " +
                       Name("a") + "."));
}

TEST_F(ResourceEventTest, EventTooLargeForTheHandlersStackIsRefusedAndTheResourceGoesOn)
{
    // A Lua stack holds at most a million values; after a refused call the
    // stack is as it was, and the next events reach the handlers.
    Start("b", "Probe.Subscribe('big', function() Probe.Note('big') end)\n"
               "Probe.Subscribe('small', function(...) Probe.Note('small ' .. select('#', ...)) end)");
    // The first count is one above the million values a stack can hold. It comes first so that the
    // second row also shows the same handler answering again after a refusal. A null note means
    // that the "big" handler must not run.
    const struct
    {
        size_t count;
        const char* note;
    } cases[] = {
        {1000001, nullptr},
        {2, "big"},
    };
    for (const auto& row : cases)
    {
        ProbeNotes().clear();
        // The list is built with `count` arguments of default value, as their number alone matters
        // here.
        Manager().TriggerEvent("big", ScriptContext::ArgumentList(row.count), ServerEventSource, false);
        // Sent after each "big" event to show that the stack was left in order: one argument must
        // arrive as one, giving "small 1".
        Manager().TriggerEvent("small", ScriptContext::ArgumentList(1), ServerEventSource, false);
        const Notes expected = row.note ? Notes{row.note, "small 1"} : Notes{"small 1"};
        EXPECT_EQ(ProbeNotes(), expected) << row.count;
    }
    EXPECT_TRUE(Logged("error [ResourceEvent] Refused to call a handler function of event big in resource " +
                       Name("b") + ": its 1000001 arguments do not fit on the script stack."));
}
