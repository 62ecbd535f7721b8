// Exports: calls to the exported functions of other resources, written as
// Exports.resource.Function(...). The deprecated exports reads through it.
// Inside the metamethods every global is named from the root table: a bare
// name would be looked up in the instance first and land in _get again.

// A resource proxy holds the name of its resource only when that resource was
// started at the time of the read; a function is made on every read and kept
// in the proxy's inner table.
class ResCallMT {
    __resourceName = null;
    __calls = null;

    constructor(resourceName) {
        __resourceName = resourceName;
        __calls = {};
    }

    function _get(functionName) {
        local resourceName = __resourceName;
        local call = function(...) {
            if (resourceName != null && ::Resource.GetState(resourceName) == "started")
                return ::Resource.Call(resourceName, functionName, vargv);
            return null;
        };
        __calls[functionName] <- call;
        return call;
    }
}

class ExportsMT {
    function _get(key) {
        local resourceName = key.tostring();
        if (::Resource.GetState(resourceName) != "started") {
            ::Console.Log("Exports: Call to non-running server resource (" + resourceName + ").");
            return ::ResCallMT(null);
        }
        return ::ResCallMT(resourceName);
    }
}

class LegacyExportsMT {
    __warned = false;

    function _get(key) {
        if (!__warned) {
            __warned = true;
            ::Console.Log("exports is deprecated, use Exports instead.");
        }
        return ::Exports[key];
    }
}

::Exports <- ExportsMT();
::exports <- LegacyExportsMT();
