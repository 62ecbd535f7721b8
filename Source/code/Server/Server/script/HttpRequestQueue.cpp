#include "script/HttpRequestQueue.h"

#include <spdlog/spdlog.h>

#include "core/Utils.h"

namespace
{
HttpAnswer PerformQueued(const HttpRequestQueue::Request& request)
{
    return PerformHttpRequest(request.url, request.method, request.body, request.headers);
}
}

HttpRequestQueue::HttpRequestQueue(std::atomic<uint32_t>& pending, std::function<void()> wake)
    : HttpRequestQueue(pending, std::move(wake), PerformQueued)
{
}

HttpRequestQueue::HttpRequestQueue(std::atomic<uint32_t>& pending, std::function<void()> wake, Performer performer)
    : pending(pending), wake(std::move(wake)), performer(std::move(performer))
{
}

HttpRequestQueue::~HttpRequestQueue()
{
    size_t dropped = 0;
    for (Request request; requests.try_pop(request);)
        ++dropped;
    if (dropped > 0)
        spdlog::warn("[HttpRequest] Dropped {} request{} of a removed resource that had no time left to send {}.",
                     dropped, dropped == 1 ? "" : "s", dropped == 1 ? "it" : "them");
}

void HttpRequestQueue::Push(std::string url, HttpMethod method, std::string body, HttpHeaderMap headers, ScriptVM* vm,
                            ScriptFunctionPtr callback)
{
    requests.push({std::move(url), method, std::move(body), std::move(headers), vm, std::move(callback)});
    ++pending;
    if (wake)
        wake();
}

void HttpRequestQueue::ProcessPending()
{
    const int64_t start = Utils::GetTimeMs();
    for (Request request; Utils::GetTimeMs() - start < PassBudgetMs && requests.try_pop(request);)
    {
        HttpAnswer answer = performer(request);
        if (request.callback)
        {
            responses.push({answer.status, std::move(answer.text), request.vm, std::move(request.callback)});
            ++responseCount;
        }
        request = {};
        --pending;
    }
}

void HttpRequestQueue::DeliverResponses()
{
    // Only what had arrived when delivery began: callbacks that queue new
    // requests against a fast server must not keep the tick here.
    for (size_t left = responseCount.load(); left > 0; --left)
    {
        Response response;
        if (!responses.try_pop(response))
            break;
        --responseCount;
        ScriptVM& vm = *response.vm;
        if (!vm.PushFunction(response.callback))
        {
            spdlog::error("[HttpRequest] Failed to push response function.");
            continue;
        }
        vm.PushInt64(response.status);
        vm.PushString(response.text);
        if (!vm.CallFunction(2, 0))
            spdlog::error("[HttpRequest] Failed to call response function.");
    }
}
