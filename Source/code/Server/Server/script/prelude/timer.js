// Timer: repeating and one-shot timers. Each timer is a script thread whose id
// is the timer id; it awaits its pause first and then calls, so the first call
// comes one interval after it was set and each interval counts from the
// previous call. The registry is private to this script.
(function () {
    const registry = new Map();

    function setInterval(interval, func, count, ...args) {
        if (typeof func !== "function")
            throw new TypeError("bad argument #2 to 'Timer.SetInterval' (function expected, got " + typeof func + ")");
        const repeats = count ? count : 0;
        const finite = repeats !== 0;
        const id = Thread.Create(async function () {
            try {
                for (;;) {
                    await Thread.Pause(interval);
                    if (!registry.has(id))
                        return;
                    func(...args);
                    const entry = registry.get(id);
                    if (entry === undefined)
                        return;
                    if (finite) {
                        entry.repeatsLeft -= 1;
                        if (entry.repeatsLeft <= 0)
                            return;
                    }
                    entry.nextWake = System.GetTime() + interval;
                }
            } finally {
                // However the thread ends, its timer ends with it.
                registry.delete(id);
            }
        });
        registry.set(id, {
            interval: interval,
            repeatsLeft: repeats,
            nextWake: System.GetTime() + interval,
            func: func,
            args: args,
        });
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
            registry.delete(id);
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
