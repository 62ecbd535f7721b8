-- Exports: calls to the exported functions of other resources, written as
-- Exports.resource:Function(...). The deprecated exports reads through it.

-- A resource proxy knows its resource only when it was started at the time of
-- the read; each function is made on its first read and kept in the proxy.
-- Every read makes a new proxy. The proxies of one resource share a metatable
-- that holds the name; it is made again only once no proxy keeps it alive, so
-- a read allocates the proxy alone, and names read once do not pile up.
-- The base functions it needs, taken once: a read then looks up no global
-- but Resource and Console.
local type, tostring, setmetatable, rawset, pcall, error = type, tostring, setmetatable, rawset, pcall, error

-- Resource.Call runs inside pcall, so that the error it raises for a failed
-- export carries no position of this script: it is raised again at level 2,
-- the line that called the export. A tail call, so that level 2 is the
-- caller's line and not the proxy function's.
local function Answer(called, ...)
    if called then
        return ...
    end
    error((...), 2)
end

local metatables = setmetatable({}, { __mode = "v" })

local function MakeMetatable(resourceName)
    return {
        __index = function(proxy, functionName)
            local function call(_, ...)
                if resourceName ~= nil and Resource.GetState(resourceName) == "started" then
                    return Answer(pcall(Resource.Call, resourceName, functionName, {...}))
                end
                return nil
            end
            rawset(proxy, functionName, call)
            return call
        end,
    }
end

local notRunning = MakeMetatable(nil)

Exports = setmetatable({}, {
    __index = function(_, key)
        -- tostring would look for a __tostring of every string key first.
        local resourceName = type(key) == "string" and key or tostring(key)
        if Resource.GetState(resourceName) ~= "started" then
            Console.Log("Exports: Call to non-running server resource (" .. resourceName .. ").")
            return setmetatable({}, notRunning)
        end
        local metatable = metatables[resourceName]
        if metatable == nil then
            metatable = MakeMetatable(resourceName)
            metatables[resourceName] = metatable
        end
        return setmetatable({}, metatable)
    end,
})

local deprecationLogged = false

exports = setmetatable({}, {
    __index = function(_, key)
        if not deprecationLogged then
            deprecationLogged = true
            Console.Log("exports is deprecated, use Exports instead.")
        end
        return Exports[key]
    end,
})
