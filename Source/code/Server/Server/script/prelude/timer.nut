// Timer: repeating and one-shot timers. Each timer is a script thread whose id
// is the timer id; it pauses first and then calls, so the first call comes one
// interval after it was set and each interval counts from the previous call.

::_now <- function() {
    return ::System.GetTime();
}

local registry = {};

// Thread.Pause waits at most this long; a longer interval saturates to it.
local maxInterval = 4294967295;

// An error that these checks throw is reported from the line that called
// Timer: the report leaves this script's levels out.
local function refuse(name, position, expected, got) {
    throw "bad argument #" + position + " to '" + name + "' (" + expected + " expected, got " + got + ")";
}

local function checkFunction(name, func) {
    if (typeof func != "function")
        refuse(name, 2, "function", typeof func);
}

local function isNumber(value) {
    local kind = typeof value;
    return kind == "integer" || kind == "float";
}

// Squirrel finds two floats equal by their bits, so NaN equals itself; but a
// comparison with NaN is never "less", which makes it greater than 0 and 0
// greater than it.
local function isNaN(value) {
    return typeof value == "float" && value > 0 && 0 > value;
}

// An interval is a number, taken as whole milliseconds: a fraction is cut, 0
// or less (minus infinity too) is due on the next tick, and more than a pause
// can wait (infinity too) waits that long. Strings and NaN are refused, as
// they are in every engine. A float is made an integer only once it is known
// to lie in range.
local function readInterval(name, interval) {
    if (!isNumber(interval))
        refuse(name, 1, "number", typeof interval);
    if (isNaN(interval))
        refuse(name, 1, "number", "NaN");
    if (interval <= 0)
        return 0;
    return interval >= maxInterval ? maxInterval : interval.tointeger();
}

// A null count, or one that is NaN, means an endless timer.
local function readCount(name, count) {
    if (count == null)
        return 0;
    if (!isNumber(count))
        refuse(name, 3, "number", typeof count);
    return isNaN(count) ? 0 : count;
}

// Whether Squirrel lets the function be called with the given count of
// arguments (and the this), by its own parameter info: a script function
// takes its parameters, or fewer down to those without a default, or with
// varargs at least those before them; a native function checks the count
// it was made with (0 takes any, below 0 at least that many with the this).
local function takes(func, given) {
    local infos = func.getinfos();
    local passed = given + 1;
    if (infos.native) {
        local check = infos.paramscheck;
        return check == 0 || (check > 0 ? passed == check : passed >= -check);
    }
    // The parameters name the this, and with varargs also "vargv" and "...".
    if (infos.varargs)
        return passed >= infos.parameters.len() - 2;
    local most = infos.parameters.len();
    return passed <= most && most - passed <= infos.defparams.len();
}

// A callback that cannot take the arguments that the timer will pass is
// refused now, at the caller's line, rather than when the timer fires. The
// refusal is Squirrel's own: it refuses such a call before the function
// runs, and its text names the function, where it was written, what it
// takes and what it was given.
local function checkArgumentCount(func, env, extra) {
    if (takes(func, extra.len()))
        return;
    local callArgs = [env];
    callArgs.extend(extra);
    func.acall(callArgs);
}

// The count is the first of the further arguments and makes the timer finite
// only when above 0; the callback runs with the this of the call.
local function start(env, interval, func, count, args) {
    local finite = count > 0;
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

local function setInterval(interval, func, ...) {
    local name = "Timer.SetInterval";
    checkFunction(name, func);
    local count = readCount(name, vargv.len() > 0 ? vargv[0] : null);
    local wait = readInterval(name, interval);
    local extra = vargv.len() > 1 ? vargv.slice(1) : [];
    checkArgumentCount(func, this, extra);
    return start(this, wait, func, count, extra);
}

::Timer <- {
    registry = registry,

    SetInterval = setInterval,

    function SetTimeout(delay, func, ...) {
        local name = "Timer.SetTimeout";
        checkFunction(name, func);
        local wait = readInterval(name, delay);
        checkArgumentCount(func, this, vargv);
        return start(this, wait, func, 1, vargv);
    }

    // An id that is no whole number names no timer and no thread; a float is
    // made an integer only once it is known to lie in the range of ids.
    function Kill(id) {
        if (!isNumber(id))
            refuse("Timer.Kill", 1, "number", typeof id);
        if (typeof id == "float") {
            if (!(id > -2147483649 && id < 2147483648) || id != id.tointeger())
                return;
            id = id.tointeger();
        }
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
