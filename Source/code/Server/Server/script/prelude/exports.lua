-- Exports: calls to the exported functions of other resources, written as
-- Exports.resource:Function(...). The deprecated exports reads through it.

-- A resource proxy knows its resource only when it was started at the time of
-- the read; each function is made on its first read and kept in the proxy.
-- Every read makes a new proxy; they share one metatable and find their
-- resource's name in a table that does not keep them alive.
local proxyNames = setmetatable({}, { __mode = "k" })

local proxyMeta = {
    __index = function(proxy, functionName)
        local resourceName = proxyNames[proxy]
        local function call(_, ...)
            if resourceName ~= nil and Resource.GetState(resourceName) == "started" then
                return Resource.Call(resourceName, functionName, {...})
            end
            return nil
        end
        rawset(proxy, functionName, call)
        return call
    end,
}

local function ResourceProxy(resourceName)
    local proxy = setmetatable({}, proxyMeta)
    proxyNames[proxy] = resourceName
    return proxy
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
