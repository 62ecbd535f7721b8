// Exports: calls to the exported functions of other resources, written as
// Exports.resource.Function(...). Resource and Console are taken now, so that a
// resource that reassigns those globals later does not break Exports.
(function () {
    const resourceApi = Resource;
    const consoleApi = Console;

    // A new resource proxy per read, carrying the name whether or not the
    // resource runs; each call checks again.
    function resourceProxy(resourceName) {
        return new Proxy({}, {
            get(target, functionName) {
                return function (...args) {
                    if (resourceApi.GetState(resourceName) === "started")
                        return resourceApi.Call(resourceName, String(functionName), args);
                    return undefined;
                };
            },
        });
    }

    globalThis.Exports = new Proxy({}, {
        get(target, key) {
            const resourceName = String(key);
            if (resourceApi.GetState(resourceName) !== "started")
                consoleApi.Log("Exports: Call to non-running server resource (" + resourceName + ").");
            return resourceProxy(resourceName);
        },
    });
})();
