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

local type, getmetatable, rawget, error, floor, tointeger = type, getmetatable, rawget, error, math.floor, math.tointeger

Timer = { _registry = registry }

-- A wrong argument is raised at the line that called Timer, not at a line of
-- this script: level 4 is the caller of the Timer function, which calls the
-- check that calls this, none of them as a tail call.
local function Refuse(name, position, expected, got)
    error("bad argument #" .. position .. " to '" .. name .. "' (" .. expected .. " expected, got " .. got .. ")", 4)
end

local function CheckFunction(name, func)
    if type(func) == "function" then
        return
    end
    local metatable = getmetatable(func)
    if type(metatable) ~= "table" or rawget(metatable, "__call") == nil then
        Refuse(name, 2, "function", type(func))
    end
end

-- An interval is a number, taken as whole milliseconds: a fraction is cut, 0
-- or less (minus infinity too) is due on the next tick, and more than a pause
-- can wait (infinity too) waits that long. Strings and NaN are refused, as
-- they are in every engine.
local function ReadInterval(name, interval)
    if type(interval) ~= "number" then
        Refuse(name, 1, "number", type(interval))
    elseif interval ~= interval then
        Refuse(name, 1, "number", "NaN")
    elseif interval <= 0 then
        return 0
    elseif interval >= MaxInterval then
        return MaxInterval
    end
    return floor(interval)
end

-- A count that is NaN counts no calls: the timer is endless, as in the
-- other engines.
local function ReadCount(name, count)
    if count == nil then
        return 0
    elseif type(count) ~= "number" then
        Refuse(name, 3, "number", type(count))
    elseif count ~= count then
        return 0
    end
    return count
end

local function Start(interval, func, count, ...)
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

function Timer.SetInterval(interval, func, count, ...)
    local name = "Timer.SetInterval"
    CheckFunction(name, func)
    local id = Start(ReadInterval(name, interval), func, ReadCount(name, count), ...)
    return id
end

function Timer.SetTimeout(delay, func, ...)
    local name = "Timer.SetTimeout"
    CheckFunction(name, func)
    local id = Start(ReadInterval(name, delay), func, 1, ...)
    return id
end

-- An id that is no whole number names no timer and no thread: nil for it.
local function ReadId(name, id)
    if type(id) ~= "number" then
        Refuse(name, 1, "number", type(id))
    end
    return tointeger(id)
end

function Timer.Kill(id)
    id = ReadId("Timer.Kill", id)
    if id == nil then
        return
    end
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
