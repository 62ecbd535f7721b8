// Natives that only the engine tests bind, in the namespace "Echo": each reads
// its argument with one getter of ScriptVM and gives it back with a pusher, or
// keeps what it read below for the test to look at. They are written once on
// ScriptVM, so that one body shows how each engine answers the same call; where
// engines part (a getter that refuses in one and not in another, a position
// that one engine reads and another ignores), the tests of each engine say so.
//
// Echo.Int, Echo.UInt, Echo.Float, Echo.Bool, Echo.String (x): x back, read and
//   pushed as that kind; Echo.UIntAsInt64 (x) reads an unsigned int and pushes
//   it as a 64-bit one; Echo.Length (s): the byte count of the string read.
// Echo.Map (m): m read into lastMap over {old = kept}, pushed back as the text
//   "key=value;" for each pair in key order.
// Echo.List (l), Echo.Value (v), Echo.Function (f): read into lastList,
//   lastValue, lastHandle; no result. Echo.Give (): lastValue pushed.
// Echo.Type (v): the ArgumentType of v as an integer.
// Echo.CallBack (f): calls f on the same engine at once, without arguments.
// Echo.Throw (): fails with a text; Echo.Fail (): fails without one;
//   Echo.Leave (): leaves a text behind and succeeds; Echo.Nothing (): counts
//   one result that it never pushed.
// Echo.Three (): pushes 1, 2 and 3 and counts the last two.
// Echo.Sequence ([second = 2]): a new array, "a" set at position 1 and "b" at
//   position `second`.
// Echo.Edges (): an array of the edge values of the number and text pushers.
// Echo.Texts (): the fixed texts "x", "x", "y", "x" as four results.
// Echo.Text (i): texts[i], pushed from its address.
// Echo.Where (): notes where it ran in whereEngine and whereName.
// Echo.Spend (): moves spendingClock on by a whole time budget and more, as a
//   native whose own work took that long would, and reads no clock.
// Echo.Again (x) is Echo.Int and EchoAlso.Ping (x) Echo.Bool under other
//   names: an error names the native that was called, and each namespace is a
//   table of its own.
#pragma once

#include <map>
#include <string>

#include "script/ScriptTestSupport.h"
#include "script/ScriptVM.h"

namespace ScriptTest
{
inline Argument lastValue;
inline ScriptContext::ArgumentList lastList;
inline ScriptFunctionPtr lastHandle;
inline std::map<std::string, std::string> lastMap;

// What Echo.Text pushes, by the address of each: natives push fixed texts
// that way, and a test rewrites these in place between calls.
inline char texts[12][16];

// Where the last Echo.Where call ran: its state, the engine found for it
// (compare it only: a thread's engine is gone once the thread ends) and that
// engine's resource name.
inline ScriptVM* whereEngine = nullptr;
inline std::string whereName;

// The budgets' clock that Echo.Spend moves; without one, Echo.Spend fails.
class BudgetClock;
inline BudgetClock* spendingClock = nullptr;

// The entry that the registry holds for Echo.<name>, to call it as an engine
// would.
NativeEntry EchoEntry(const std::string& name);
}
