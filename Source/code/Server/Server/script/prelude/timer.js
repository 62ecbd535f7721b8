// Timer: repeating and one-shot timers. Each timer is a script thread whose id
// is the timer id; it awaits its pause first and then calls, so the first call
// comes one interval after it was set and each interval counts from the
// previous call. The registry is private to this script.
(function () {
    const registry = new Map();
    // The natives a timer calls on every round, taken once: a round then
    // looks up no global.
    const pause = Thread.Pause;
    const getTime = System.GetTime;
    // Thread.Pause waits at most this long; a longer interval saturates to it.
    const maxInterval = 4294967295;
    // What the checks of the arguments use, taken now, so that a resource
    // that reassigns these globals later still gets its errors.
    const { isNaN, isInteger } = Number;
    const trunc = Math.trunc;
    const ArgumentError = TypeError;

    // The registry changes only here, and an entry's flag with it: a timer's
    // thread keeps its own entry and asks the flag at every call instead of
    // looking itself up.
    function addEntry(id, entry) {
        registry.set(id, entry);
        entry.listed = true;
    }

    function removeEntry(id) {
        const entry = registry.get(id);
        if (entry === undefined)
            return;
        entry.listed = false;
        registry.delete(id);
    }

    // A wrong argument is thrown at the line that called Timer: the frames of
    // this script leave the top of the error's stack.
    function refuse(name, position, expected, got) {
        const error = new ArgumentError("bad argument #" + position + " to '" + name + "' (" + expected +
            " expected, got " + got + ")");
        const lines = error.stack.split("\n");
        let own = 0;
        while (own < lines.length - 1 && lines[own].includes(" (timer.js:"))
            own += 1;
        error.stack = lines.slice(own).join("\n");
        throw error;
    }

    // An interval is a number, taken as whole milliseconds: a fraction is
    // cut, 0 or less (minus infinity too) is due on the next tick, and more
    // than a pause can wait (infinity too) waits that long. Strings and NaN
    // are refused, as they are in every engine.
    function readInterval(name, interval) {
        if (typeof interval !== "number")
            refuse(name, 1, "number", typeof interval);
        if (isNaN(interval))
            refuse(name, 1, "number", "NaN");
        if (interval <= 0)
            return 0;
        return interval >= maxInterval ? maxInterval : trunc(interval);
    }

    // A false-like count (NaN among them) means an endless timer.
    function readCount(name, count) {
        if (!count)
            return 0;
        if (typeof count !== "number")
            refuse(name, 3, "number", typeof count);
        return count;
    }

    function checkFunction(name, func) {
        if (typeof func !== "function")
            refuse(name, 2, "function", typeof func);
    }

    function setInterval(interval, func, count, ...args) {
        const name = "Timer.SetInterval";
        checkFunction(name, func);
        return start(readInterval(name, interval), func, readCount(name, count), args);
    }

    function start(interval, func, repeats, args) {
        const finite = repeats !== 0;
        // Most timers pass nothing: a plain call spares the spread. The
        // arguments are the timer's own and never change.
        const plainCall = args.length === 0;
        const entry = {
            interval: interval,
            repeatsLeft: repeats,
            nextWake: 0,
            func: func,
            args: args,
            listed: false,
        };
        const id = Thread.Create(async function () {
            try {
                for (;;) {
                    await pause(interval);
                    if (!entry.listed)
                        return;
                    if (plainCall)
                        func();
                    else
                        func(...args);
                    if (!entry.listed)
                        return;
                    if (finite) {
                        entry.repeatsLeft -= 1;
                        if (entry.repeatsLeft <= 0)
                            return;
                    }
                    entry.nextWake = getTime() + interval;
                }
            } finally {
                // However the thread ends, its timer ends with it.
                removeEntry(id);
            }
        });
        entry.nextWake = System.GetTime() + interval;
        addEntry(id, entry);
        return id;
    }

    function isThreadAlive(id) {
        return registry.has(id) && Thread.IsAlive(id);
    }

    globalThis.Timer = {
        SetInterval: setInterval,
        SetTimeout(delay, func, ...args) {
            const name = "Timer.SetTimeout";
            checkFunction(name, func);
            return start(readInterval(name, delay), func, 1, args);
        },
        // An id that is no whole number names no timer and no thread.
        Kill(id) {
            if (typeof id !== "number")
                refuse("Timer.Kill", 1, "number", typeof id);
            if (!isInteger(id))
                return;
            removeEntry(id);
            if (Thread.IsAlive(id))
                Thread.Kill(id);
        },
        IsAlive: isThreadAlive,
        GetRemaining(id) {
            const entry = registry.get(id);
            if (entry === undefined)
                return 0;
            return Math.max(0, entry.nextWake - System.GetTime());
        },
        GetRepeatsLeft(id) {
            const entry = registry.get(id);
            return entry === undefined ? 0 : entry.repeatsLeft;
        },
        GetState(id) {
            return isThreadAlive(id) ? "running" : "dead";
        },
    };
})();
