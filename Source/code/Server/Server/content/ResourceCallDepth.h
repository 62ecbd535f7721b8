// ResourceCallDepth: how deeply calls from scripts into resources (exported
// functions and triggered events) are nested on this thread. Each such call
// runs the target's engine on top of the caller's on the same native stack,
// so resources that call each other in a ring would run the stack out; past
// MaxDepth a call is refused instead. Engine-neutral: it holds for every
// script language alike.
#pragma once

#include <string>

class ResourceCallDepth
{
public:
    // Far beyond the few levels that resources calling their dependencies
    // reach, and far below the levels one native stack can hold even when
    // every frame carries sanitizer padding.
    static constexpr int MaxDepth = 32;

    // Enters one level when there is room for it.
    ResourceCallDepth();
    ~ResourceCallDepth();
    ResourceCallDepth(const ResourceCallDepth&) = delete;
    ResourceCallDepth& operator=(const ResourceCallDepth&) = delete;

    // False when the call would nest deeper than MaxDepth: it must not be made.
    bool IsEntered() const { return entered; }

    // Whether one more level may be entered now.
    static bool HasRoom();
    // The script error of a refused call.
    static std::string RefusalText();

private:
    bool entered;
};
