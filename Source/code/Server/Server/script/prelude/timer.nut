// Timer: repeating and one-shot timers. Each timer is a script thread whose id
// is the timer id; it pauses first and then calls, so the first call comes one
// interval after it was set and each interval counts from the previous call.

::_now <- function() {
    return ::System.GetTime();
}

local registry = {};

// Thread.Pause waits at most this long; a longer interval saturates to it.
local maxInterval = 4294967295;

// The count is the first of the further arguments and makes the timer finite
// only when above 0; the callback runs with the this of this call.
local function setInterval(interval, func, ...) {
    local kind = typeof interval;
    if ((kind == "integer" || kind == "float") && interval > maxInterval)
        interval = maxInterval;
    local count = vargv.len() > 0 ? vargv[0] : null;
    if (count == null)
        count = 0;
    local finite = count > 0;
    local args = vargv.len() > 1 ? vargv.slice(1) : [];
    local env = this;
    // The thread starts on the next tick, when its id is already set here.
    local timer = { id = null };
    timer.id = ::Thread.Create(function() {
        // Each step reads locals only: an outer variable is an object of its
        // own per timer, and with many timers every one read is a cache miss.
        // None of them changes once the timer is set.
        local id = timer.id, period = interval, limited = finite, self = env, entries = registry;
        while (true) {
            ::Thread.Pause(period);
            if (!(id in entries))
                return;
            local entry = entries[id];
            // Most callbacks take no arguments: they are called without an
            // argument array built for every call.
            local extra = entry.args;
            if (extra.len() == 0)
                entry.func.call(self);
            else {
                local callArgs = [self];
                callArgs.extend(extra);
                entry.func.acall(callArgs);
            }
            if (!(id in entries))
                return;
            if (limited) {
                entry.repeatsLeft -= 1;
                if (entry.repeatsLeft <= 0) {
                    delete entries[id];
                    return;
                }
            }
            entry.nextWake = ::System.GetTime() + period;
        }
    });
    // In this order the keys that every firing reads, args, func and
    // nextWake, lie at the heads of their hash chains, in fewer cache lines.
    registry[timer.id] <- {
        interval = interval,
        nextWake = ::System.GetTime() + interval,
        repeatsLeft = finite ? count : 0,
        func = func,
        args = args
    };
    return timer.id;
}

::Timer <- {
    registry = registry,

    SetInterval = setInterval,

    function SetTimeout(delay, func, ...) {
        local callArgs = [this, delay, func, 1];
        callArgs.extend(vargv);
        return setInterval.acall(callArgs);
    }

    function Kill(id) {
        if (id in registry)
            delete registry[id];
        if (::Thread.IsAlive(id))
            ::Thread.Kill(id);
    }

    function IsAlive(id) {
        return (id in registry) && ::Thread.IsAlive(id);
    }

    function GetRemaining(id) {
        if (!(id in registry))
            return 0;
        local left = registry[id].nextWake - ::System.GetTime();
        return left > 0 ? left : 0;
    }

    function GetRepeatsLeft(id) {
        if (!(id in registry))
            return 0;
        return registry[id].repeatsLeft;
    }

    function GetState(id) {
        if (!(id in registry) || !::Thread.IsAlive(id))
            return "dead";
        return "running";
    }
};
