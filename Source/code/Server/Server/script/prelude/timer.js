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

    function setInterval(interval, func, count, ...args) {
        if (typeof func !== "function")
            throw new TypeError("bad argument #2 to 'Timer.SetInterval' (function expected, got " + typeof func + ")");
        if (typeof interval === "number" && interval > maxInterval)
            interval = maxInterval;
        const repeats = count ? count : 0;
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
            return setInterval(delay, func, 1, ...args);
        },
        Kill(id) {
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
