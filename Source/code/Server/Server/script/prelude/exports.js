// Exports: calls to the exported functions of other resources, written as
// Exports.resource.Function(...). Resource and Console are taken now, so that a
// resource that reassigns those globals later does not break Exports.
(function () {
    const resourceApi = Resource;
    const consoleApi = Console;

    // A proxy's handler is out of the scripts' reach, so the proxies of a
    // resource share theirs once it has been seen running, and a read makes
    // only the proxy and its empty target. The table has no prototype, so
    // that any name is a plain key and nothing a script changes on the
    // built-in prototypes is asked. Names that never ran are not kept, and
    // the table has a bound besides, so that reads of made-up names cannot
    // grow it.
    const MaxHandlers = 1024;
    let handlers = { __proto__: null };
    let handlerCount = 0;

    function keepHandler(resourceName, handler) {
        if (handlerCount >= MaxHandlers) {
            handlers = { __proto__: null };
            handlerCount = 0;
        }
        handlers[resourceName] = handler;
        handlerCount += 1;
    }

    function newHandler(resourceName, started) {
        const handler = {
            get(target, key) {
                const exportName = typeof key === "string" ? key : String(key);
                // A new function per read; each call checks again.
                return function (...args) {
                    if (resourceApi.GetState(resourceName) === "started")
                        return resourceApi.Call(resourceName, exportName, args);
                    return undefined;
                };
            },
        };
        if (started)
            keepHandler(resourceName, handler);
        return handler;
    }

    // A new resource proxy per read, carrying the name whether or not the
    // resource runs.
    globalThis.Exports = new Proxy({}, {
        get(target, key) {
            const resourceName = typeof key === "string" ? key : String(key);
            const started = resourceApi.GetState(resourceName) === "started";
            if (!started)
                consoleApi.Log("Exports: Call to non-running server resource (" + resourceName + ").");
            return new Proxy({}, handlers[resourceName] ?? newHandler(resourceName, started));
        },
    });
})();
