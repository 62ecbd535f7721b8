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

    // The error that Resource.Call throws for a failed export is made inside
    // the native, so its stack starts with the native and the function below;
    // the script's own call is what it names first.
    function fromCaller(error) {
        if (typeof error === "object" && error !== null && typeof error.stack === "string") {
            const lines = error.stack.split("\n");
            if (lines.length > 2 && lines[0].endsWith(" (native)") && lines[1].includes(" (exports.js:"))
                error.stack = lines.slice(2).join("\n");
        }
        return error;
    }

    function newHandler(resourceName, started) {
        const handler = {
            get(target, key) {
                const exportName = typeof key === "string" ? key : String(key);
                // A new function per read; each call checks again.
                return function (...args) {
                    if (resourceApi.GetState(resourceName) !== "started")
                        return undefined;
                    try {
                        return resourceApi.Call(resourceName, exportName, args);
                    } catch (error) {
                        throw fromCaller(error);
                    }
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
