// The Events natives, called by real Lua resources.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResourceFixture.h"
#include "content/EventsNatives.h"

using Notes = std::vector<std::string>;

namespace
{
// Each test begins with the driver resource already running. Its start event is still queued then,
// which is why some tests tick once and clear the notes before they look at events of their own.
class EventsNativesTest : public ResourceFixture
{
protected:
    void SetUp() override
    {
        ResourceFixture::SetUp();
        StartDriver("driver");
    }
    void Start(const std::string& shortName, const std::string& source)
    {
        // The manager knows a resource by Name(shortName), not by the short name, so scripts and
        // expectations that mention it need Name as well.
        MakeScript(shortName, source);
        ASSERT_TRUE(Manager().StartResource(Name(shortName)));
    }
    // The notes of the scripts, in an order that does not depend on the
    // order of the resource table.
    static Notes Sorted(Notes notes)
    {
        // The notes come in by value, so sorting leaves the list of the probe as it was.
        std::sort(notes.begin(), notes.end());
        return notes;
    }
};
}

TEST_F(EventsNativesTest, QueuedEventsArriveOnTheNextTick)
{
    Start("a", "Events.Subscribe('resourceStart', function(name)\n"
               "  Probe.Note('start ' .. name .. ' from ' .. Events.GetSource())\n"
               "end)\n"
               "Events.Subscribe('greet', function(text, n, t) Probe.Note(text .. ' ' .. n .. ' ' .. t.x) end)\n");
    // The script has run and subscribed by now, but its start event waits in the queue until the
    // tick.
    EXPECT_TRUE(ProbeNotes().empty());
    Manager().Tick();
    // Only its own start: the driver's was queued before it existed.
    EXPECT_EQ(ProbeNotes(), Notes{"start " + Name("a") + " from 65535"});

    ProbeNotes().clear();
    ScriptContext::ArgumentList args;
    args.AddString("hello");
    args.AddInteger(3);
    ScriptContext::Argument table;
    table.type = ScriptContext::ArgumentType::Table;
    ScriptContext::Table content;
    // Keys and values are two parallel lists: the key at a position belongs to the value at the
    // same one. This single pair is the Lua table {x = 1.5}.
    content.keys.push_back({ScriptContext::ArgumentType::String, std::string("x")});
    content.values.push_back({ScriptContext::ArgumentType::Number, 1.5});
    table.value = content;
    args.push_back(table);
    // The last argument says whether the event came from a client. Queueing runs no handler, as
    // the empty notes before the tick show.
    Manager().QueueEvent("greet", args, ServerEventSource, false);
    EXPECT_TRUE(ProbeNotes().empty());
    Manager().Tick();
    EXPECT_EQ(ProbeNotes(), Notes{"hello 3 1.5"});
}

TEST_F(EventsNativesTest, TriggeredEventRunsEveryHandlerAndTheCallerSeesTheCancel)
{
    // select('#', ...) counts the arguments, nil included, so the note would also reveal a nil
    // passed in place of nothing.
    Start("a", "Events.Subscribe('vote', function(x, y) Probe.Note('a ' .. x .. y) end)\n"
               "Events.Subscribe('bare', function(...) Probe.Note('bare ' .. select('#', ...)) end)\n");
    // The cancel comes from the first handler of b. The second one still runs, so cancelling
    // changes the result of the call and does not stop the remaining handlers.
    Start("b", "Events.Subscribe('vote', function(x, y) Events.Cancel() Probe.Note('b ' .. x .. y) end)\n"
               "Events.Subscribe('vote', function() Probe.Note('b after cancel') end)\n");

    // The list {1, 'x'} reaches the handlers as two separate arguments. The call returns false
    // because it was cancelled, and WasLastCanceled agrees.
    EXPECT_EQ(Run("return Events.Call('vote', {1, 'x'}), Events.WasLastCanceled()"), "ok false true");
    Notes notes = ProbeNotes();
    // Run leaves a note of its own after those of the handlers; it is dropped before the
    // comparison.
    notes.pop_back();
    // Sorted because which of the two resources handles the event first is not fixed.
    EXPECT_EQ(Sorted(notes), (Notes{"a 1x", "b 1x", "b after cancel"}));

    // Without an argument list the handlers receive no arguments at all.
    EXPECT_EQ(Run("local r = Events.Call('bare') return r"), "ok true");
    // The last note belongs to Run, so the handler's is the one before it.
    EXPECT_EQ(ProbeNotes().end()[-2], "bare 0");
    // An event without handlers counts as not cancelled.
    EXPECT_EQ(Run("return Events.Call('nobody'), Events.WasLastCanceled()"), "ok true false");
}

TEST_F(EventsNativesTest, NestedTriggerKeepsItsOwnCancellation)
{
    // The inner event is cancelled and the outer is not. The outer handler sees false and true
    // right after its call, while the script that raised the outer event gets true and false.
    Start("a", "Events.Subscribe('inner', function() Events.Cancel() end)\n"
               "Events.Subscribe('outer', function()\n"
               "  local result = Events.Call('inner')\n"
               "  Probe.Note('inner ' .. tostring(result) .. ' last ' .. tostring(Events.WasLastCanceled()))\n"
               "end)\n");
    EXPECT_EQ(Run("return Events.Call('outer'), Events.WasLastCanceled()"), "ok true false");
    EXPECT_EQ(ProbeNotes().front(), "inner false last true");
}

TEST_F(EventsNativesTest, RemoteEventsReachOnlyHandlersThatAllowThem)
{
    // Written out by hand instead of through Start, because the meta also has to export `source`
    // for the Resource.Call further down.
    MakeLua("a", "<script src=\"main.lua\" type=\"server\"/><export function=\"source\" type=\"server\"/>");
    // The third argument of Subscribe allows remote events. The four handlers pass true, nothing,
    // false and 1, so the first and the last may be reached by a client.
    Write("a", "main.lua",
          "Events.Subscribe('chat', function(text) Probe.Note('open ' .. text .. ' ' .. Events.GetSource()) end, true)\n"
          "Events.Subscribe('chat', function() Probe.Note('closed') end)\n"
          "Events.Subscribe('chat', function() Probe.Note('closed too') end, false)\n"
          // Lua takes the truth value of anything that is not a bool.
          "Events.Subscribe('chat', function() Probe.Note('truthy') end, 1)\n"
          "function source() return Events.GetSource() end\n");
    ASSERT_TRUE(Manager().StartResource(Name("a")));
    // Delivers the queued start events, so that the notes below come from chat alone.
    Manager().Tick();
    ProbeNotes().clear();

    ScriptContext::ArgumentList args;
    args.AddString("hi");
    Manager().QueueEvent("chat", args, 7, true);
    Manager().Tick();
    // Not sorted: the handlers belong to one resource and run in the order they subscribed.
    EXPECT_EQ(ProbeNotes(), (Notes{"open hi 7", "truthy"}));
    const std::string warning = "warning [ResourceEvent] A handler of event chat in resource " + Name("a") +
                                " doesn't allow to be triggered remotely.\n";
    size_t warnings = 0;
    // Counts the warnings by searching on from one character behind the last match until nothing
    // is found. Two are due, one for each handler that refused.
    for (size_t at = LogText().find(warning); at != std::string::npos; at = LogText().find(warning, at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u);

    // Outside its handlers a resource keeps the source of the last event it handled.
    EXPECT_EQ(Run("return Resource.Call('" + Name("a") + "', 'source', {})"), "ok 7");
    ProbeNotes().clear();
    // The same event raised by the server reaches the handlers that refused the client too, and it
    // runs at once, without a tick.
    Manager().TriggerEvent("chat", args, ServerEventSource, false);
    EXPECT_EQ(ProbeNotes(), (Notes{"open hi 65535", "closed", "closed too", "truthy"}));
}

// A handler that reads its client's id after raising an event of its own, which
// a handler of the same resource handles, must still read that client's id.
TEST_F(EventsNativesTest, AHandlerKeepsItsSourceAcrossAnEventItRaises)
{
    Start("a", "Events.Subscribe('inner', function() Probe.Note('inner ' .. Events.GetSource()) end)\n"
               "Events.Subscribe('chat', function()\n"
               "  Probe.Note('before ' .. Events.GetSource())\n"
               "  Events.Call('inner', {})\n"
               "  Probe.Note('after ' .. Events.GetSource())\n"
               "end, true)\n");
    Manager().Tick();
    ProbeNotes().clear();

    // Traced through the notes: the handler starts with source 7, the event it raises runs with
    // the server's 65535, and 7 is back once that call returns.
    Manager().QueueEvent("chat", {}, 7, true);
    Manager().Tick();
    EXPECT_EQ(ProbeNotes(), (Notes{"before 7", "inner 65535", "after 7"}));
}

TEST_F(EventsNativesTest, HandlersHoldOnlySoMuchMemoryPerResource)
{
    // Each record holds its name: fifteen of a MiB fit, the sixteenth does not.
    // A restart empties the records, so the new start has the whole room again.
    MakeScript("greedy", "local name = string.rep('x', 1 << 20)\n"
                         "local count, result = 0, nil\n"
                         "for i = 1, 100 do\n"
                         "  local ok, err = pcall(Events.Subscribe, name, function() end)\n"
                         "  if not ok then result = err break end\n"
                         "  count = count + 1\n"
                         "end\n"
                         "Probe.Note(count .. ' ' .. tostring(result))\n"
                         "Events.Subscribe('small', function() Probe.Note('small') end)\n");
    // The message has no "chunk:1:" in front because pcall calls Subscribe directly, and Lua adds
    // a position only when the caller is a Lua function.
    const std::string noted = "15 The event handlers of this resource would hold more than 16 MiB.";
    ASSERT_TRUE(Manager().StartResource(Name("greedy")));
    EXPECT_EQ(ProbeNotes(), Notes{noted});
    // A short name still fits after the long ones.
    EXPECT_EQ(Run("return Events.Call('small')"), "ok true");
    EXPECT_EQ(ProbeNotes().end()[-2], "small");

    ProbeNotes().clear();
    // Records left over from the first run would take up room and make the count smaller than 15.
    ASSERT_TRUE(Manager().RestartResource(Name("greedy")));
    Manager().Tick();
    EXPECT_EQ(ProbeNotes(), Notes{noted});
}

TEST_F(EventsNativesTest, RemoteSendsWithoutClients)
{
    // 65537 is 65536 + 1, so cut to 16 bits it would name client 1. A single unknown client is an
    // error, while a broadcast that reaches nobody succeeds and returns no value.
    const struct
    {
        const char* code;
        const char* result;
    } cases[] = {
        // The error names the id as the script gave it, not its low 16 bits.
        {"Events.CallRemote('x', 65537, {1})", "error chunk:1: Client with ID 65537 doesn't exist."},
        {"Events.CallRemote('x', -1)", "error chunk:1: Client with ID -1 doesn't exist."},
        {"return Events.BroadcastRemote('x', {1, 'a', {b = true}})", "ok"},
        {"return Events.BroadcastRemote('x')", "ok"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Run(row.code), row.result) << row.code;
}

TEST_F(EventsNativesTest, ArgumentErrors)
{
    // An explicit nil is refused as the argument list of Call, although leaving the argument out
    // is allowed.
    const struct
    {
        const char* code;
        const char* error;
    } cases[] = {
        {"Events.Subscribe({}, print)", "bad argument #1 to 'Subscribe' (string expected, got table)"},
        {"Events.Subscribe('x')", "bad argument #2 to 'Subscribe' (function expected, got no value)"},
        {"Events.Call()", "bad argument #1 to 'Call' (string expected, got no value)"},
        {"Events.Call('x', 5)", "bad argument #2 to 'Call' (table expected, got number)"},
        {"Events.Call('x', nil)", "bad argument #2 to 'Call' (table expected, got nil)"},
        {"Events.CallRemote('x', 'one')", "bad argument #2 to 'CallRemote' (number expected, got string)"},
        {"Events.CallRemote('x', 1, 'z')", "bad argument #3 to 'CallRemote' (table expected, got string)"},
        {"Events.BroadcastRemote('x', true)", "bad argument #2 to 'BroadcastRemote' (table expected, got boolean)"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Run(row.code), std::string("error chunk:1: ") + row.error) << row.code;
}

TEST(SerializeArgumentsTest, PayloadIsAOneElementArrayAroundTheList)
{
    ScriptContext::ArgumentList args;
    args.AddInteger(300);
    args.AddString("hi");
    const std::string payload = SerializeArguments(args);
    // The literals are split before "data" because a hex escape takes in every hex digit that
    // follows, and d and a are such digits: "\xa4data" would be read as one longer escape.
    const std::string expected = "\x91\x92"
                                 "\x82\xa4type\x02\xa4"
                                 "data\xcd\x01\x2c"
                                 "\x82\xa4type\x07\xa4"
                                 "data\xa2hi";
    EXPECT_EQ(payload, expected);

    ScriptContext::ArgumentList back;
    // Unpack takes the payload with its outer array and gives back the two arguments, not a list
    // within a list.
    ASSERT_TRUE(back.Unpack(payload.data(), payload.size()));
    ASSERT_EQ(back.size(), 2u);
    // std::get throws when the value holds another type, so this also checks that the number came
    // back as an integer.
    EXPECT_EQ(std::get<int64_t>(back[0].value), 300);
    EXPECT_EQ(std::get<std::string>(back[1].value), "hi");
    EXPECT_EQ(SerializeArguments({}), "\x91\x90");
}
