-- Timer: repeating and one-shot timers. Each timer is a script thread whose id
-- is the timer id; it pauses first and then calls, so the first call comes one
-- interval after it was set and each interval counts from the previous call.

-- The natives a timer calls on every round, taken once: a round then reaches
-- no global of the resource.
local Pause, GetTime = Thread.Pause, System.GetTime

local registry = {}

-- Thread.Pause waits at most this long; a longer interval, even one too large
-- for an integer, saturates to it.
local MaxInterval = 4294967295

Timer = { _registry = registry }

function Timer.SetInterval(interval, func, count, ...)
    if type(interval) == "number" and interval > MaxInterval then
        interval = MaxInterval
    end
    if count == nil then
        count = 0
    end
    local finite = count ~= 0
    local args = table.pack(...)
    local id
    id = Thread.Create(function()
        -- The round reads these from the thread's stack: as upvalues each
        -- would be a block of its own, long out of the processor's caches
        -- by the time the timer comes due again.
        local registry, interval, finite, Pause, GetTime = registry, interval, finite, Pause, GetTime
        Pause(interval)
        -- Set once Thread.Create has returned, before the thread first runs.
        local id = id
        while true do
            local entry = registry[id]
            if entry == nil then
                return
            end
            local args = entry.args
            if args.n == 0 then
                entry.func()
            else
                entry.func(table.unpack(args, 1, args.n))
            end
            entry = registry[id]
            if entry == nil then
                return
            end
            if finite then
                entry.repeatsLeft = entry.repeatsLeft - 1
                if entry.repeatsLeft <= 0 then
                    registry[id] = nil
                    return
                end
            end
            entry.nextWake = GetTime() + interval
            Pause(interval)
        end
    end)
    registry[id] = {
        interval = interval,
        repeatsLeft = count,
        nextWake = GetTime() + interval,
        func = func,
        args = args,
    }
    return id
end

function Timer.SetTimeout(delay, func, ...)
    return Timer.SetInterval(delay, func, 1, ...)
end

function Timer.Kill(id)
    registry[id] = nil
    if Thread.IsAlive(id) then
        Thread.Kill(id)
    end
end

function Timer.IsAlive(id)
    return registry[id] ~= nil and Thread.IsAlive(id)
end

function Timer.GetRemaining(id)
    local entry = registry[id]
    return entry and math.max(0, entry.nextWake - GetTime()) or 0
end

function Timer.GetRepeatsLeft(id)
    local entry = registry[id]
    if entry == nil then
        return 0
    end
    return entry.repeatsLeft
end

function Timer.GetState(id)
    if registry[id] == nil or not Thread.IsAlive(id) then
        return "dead"
    end
    return "running"
end
