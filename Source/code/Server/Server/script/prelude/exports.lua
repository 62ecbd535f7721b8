-- Exports: calls to the exported functions of other resources, written as
-- Exports.resource:Function(...). The deprecated exports reads through it.

-- A resource proxy knows its resource only when it was started at the time of
-- the read; each function is made on its first read and kept in the proxy.
local function ResourceProxy(resourceName)
    return setmetatable({}, {
        __index = function(proxy, functionName)
            local function call(_, ...)
                if resourceName ~= nil and Resource.GetState(resourceName) == "started" then
                    return Resource.Call(resourceName, functionName, {...})
                end
                return nil
            end
            rawset(proxy, functionName, call)
            return call
        end,
    })
end

Exports = setmetatable({}, {
    __index = function(_, key)
        local resourceName = tostring(key)
        if Resource.GetState(resourceName) ~= "started" then
            Console.Log("Exports: Call to non-running server resource (" .. resourceName .. ").")
            return ResourceProxy(nil)
        end
        return ResourceProxy(resourceName)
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
