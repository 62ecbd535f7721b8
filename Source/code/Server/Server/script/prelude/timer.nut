// Timer: repeating and one-shot timers. Each timer is a script thread whose id
// is the timer id; it pauses first and then calls, so the first call comes one
// interval after it was set and each interval counts from the previous call.

::_now <- function() {
    return ::System.GetTime();
}

local registry = {};

// The count is the first of the further arguments and makes the timer finite
// only when above 0; the callback runs with the this of this call.
local function setInterval(interval, func, ...) {
    local count = vargv.len() > 0 ? vargv[0] : null;
    if (count == null)
        count = 0;
    local finite = count > 0;
    local args = vargv.len() > 1 ? vargv.slice(1) : [];
    local env = this;
    // The thread starts on the next tick, when its id is already set here.
    local timer = { id = null };
    timer.id = ::Thread.Create(function() {
        local id = timer.id;
        while (true) {
            ::Thread.Pause(interval);
            if (!(id in registry))
                return;
            local entry = registry[id];
            // Most callbacks take no arguments: they are called without an
            // argument array built for every call.
            if (entry.args.len() == 0)
                entry.func.call(env);
            else {
                local callArgs = [env];
                callArgs.extend(entry.args);
                entry.func.acall(callArgs);
            }
            if (!(id in registry))
                return;
            if (finite) {
                entry.repeatsLeft -= 1;
                if (entry.repeatsLeft <= 0) {
                    delete registry[id];
                    return;
                }
            }
            entry.nextWake = ::_now() + interval;
        }
    });
    registry[timer.id] <- {
        interval = interval,
        repeatsLeft = finite ? count : 0,
        nextWake = ::_now() + interval,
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
        local left = registry[id].nextWake - ::_now();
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
