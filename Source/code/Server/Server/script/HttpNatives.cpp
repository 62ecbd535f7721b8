// The HTTP natives: scripts call web servers, blocking the tick
// (HTTP.Request) or through the resource worker with the answer handed to a
// callback on a later tick (HTTP.RequestAsync).
#include <algorithm>

#include "script/CallGuard.h"
#include "script/HttpRequest.h"
#include "script/HttpRequestQueue.h"
#include "script/NativeAdapter.h"

namespace
{
struct RequestArguments
{
    std::string url;
    std::string method;
    std::string body;
    HttpHeaderMap headers;
};

bool ReadRequest(ScriptVM& vm, RequestArguments& out)
{
    std::string contentType;
    if (!vm.GetString(1, out.url) || !vm.GetString(2, out.method) || !vm.GetString(3, out.body) ||
        !vm.GetString(4, contentType) || !vm.GetStringMap(5, out.headers))
        return false;
    PrepareHttpHeaders(out.headers, contentType);
    if (!AreHttpHeadersSafe(out.headers))
    {
        vm.ThrowError("Header names and values must not hold CR, LF or NUL.");
        return false;
    }
    return true;
}

int32_t PushAnswer(ScriptVM& vm, const HttpAnswer& answer)
{
    if (vm.SupportsMultipleReturns())
    {
        vm.PushInt64(answer.status);
        vm.PushString(answer.text);
        return 2;
    }
    vm.NewArray();
    vm.PushInt64(answer.status);
    vm.SetIndex(1);
    vm.PushString(answer.text);
    vm.SetIndex(2);
    return 1;
}

// The request waits at most what is left of the calling script's budget:
// with none left it is not sent, and the script is stopped as it returns.
int32_t HttpRequest(ScriptVM& vm)
{
    RequestArguments request;
    if (!ReadRequest(vm, request))
        return -1;
    std::optional<HttpMethod> method = ParseHttpMethod(request.method);
    // Rounded up: a request made before the deadline waits until it.
    const int64_t timeoutMs = std::min<int64_t>(HttpRequestTimeoutMs, (CallGuard::GetRemainingUs() + 999) / 1000);
    HttpAnswer answer;
    if (method && timeoutMs > 0)
        answer = PerformHttpRequest(request.url, *method, request.body, request.headers,
                                    static_cast<int32_t>(timeoutMs));
    return PushAnswer(vm, answer);
}

int32_t HttpRequestAsync(ScriptVM& vm)
{
    RequestArguments request;
    if (!ReadRequest(vm, request))
        return -1;
    ScriptFunctionPtr callback;
    if (vm.GetArgCount() >= 6 && !vm.GetFunction(6, callback))
        return -1;
    std::optional<HttpMethod> method = ParseHttpMethod(request.method);
    ScriptOwner* owner = vm.GetOwner();
    // A script thread queues for its resource's main engine, which outlives it.
    if (!method || !owner || !owner->GetVM())
        return 0;
    if (!owner->GetRequests().Push(std::move(request.url), *method, std::move(request.body),
                                      std::move(request.headers), owner->GetVM(), std::move(callback)))
    {
        vm.ThrowError("Too many HTTP requests of this resource are waiting to be sent.");
        return -1;
    }
    return 0;
}

const NativeFunction httpNatives[] = {
    {"HTTP", "Request", Native<HttpRequest>},
    {"HTTP", "RequestAsync", Native<HttpRequestAsync>},
};
}
