/*
 * Carries requests from the main thread to the worker and their answers back through two
 * concurrent queues. Push admits a request by its estimated size, ProcessPending performs it and
 * queues the answer, and DeliverResponses calls the script on the tick. Byte counters on both
 * sides bound the memory held, and the owner's pending count falls only once a request has been
 * dealt with.
 */
#include "script/HttpRequestQueue.h"

#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/Utils.h"

namespace
{
// What a request or an answer holds besides its texts, roughly.
constexpr size_t RecordBytes = 256;

// The default performer; it leaves the time-out at HttpRequestTimeoutMs.
HttpAnswer PerformQueued(const HttpRequestQueue::Request& request)
{
    return PerformHttpRequest(request.url, request.method, request.body, request.headers);
}

// Push adds this and ProcessPending subtracts it, so a request must not change in between. A
// 20-byte URL, a 100-byte body and one header of 12 and 10 bytes give 256 + 120 + 256 + 22 = 654.
size_t SizeOf(const HttpRequestQueue::Request& request)
{
    size_t size = RecordBytes + request.url.size() + request.body.size();
    for (const auto& [name, value] : request.headers)
        size += RecordBytes + name.size() + value.size();
    return size;
}
}

HttpRequestQueue::HttpRequestQueue(std::atomic<uint32_t>& pending, std::function<void()> wake)
    : HttpRequestQueue(pending, std::move(wake), PerformQueued)
{
}

// Only a reference to the counter is kept, so the counter must outlive the queue.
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

bool HttpRequestQueue::Push(std::string url, HttpMethod method, std::string body, HttpHeaderMap headers, ScriptVM* vm,
                            ScriptFunctionPtr callback)
{
    Request request{std::move(url), method, std::move(body), std::move(headers), vm, std::move(callback)};
    const size_t size = SizeOf(request);
    if (orphaned || queuedBytes.load() + size > MaxQueuedBytes)
        return false;
    // Counted before the request becomes visible: the worker may take it at once, and subtracting
    // first would wrap the unsigned counter.
    queuedBytes += size;
    requests.push(std::move(request));
    ++pending;
    if (wake)
        wake();
    return true;
}

void HttpRequestQueue::Orphan()
{
    orphaned = true;
}

void HttpRequestQueue::ProcessPending(const std::function<bool()>& goOn)
{
    const int64_t start = Utils::GetTimeMs();
    for (Request request; Utils::GetTimeMs() - start < PassBudgetMs && (!goOn || goOn());)
    {
        // Checked before a request is taken, so the one held back stays queued and pending. The
        // total can pass the limit by one answer, at most 16 MiB plus RecordBytes.
        if (undeliveredBytes.load() >= MaxUndeliveredBytes)
        {
            // Not a busy wait while the tick is held up elsewhere.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        if (!requests.try_pop(request))
            return;
        queuedBytes -= SizeOf(request);
        HttpAnswer answer = performer(request);
        // Asked after the request ended, so an Orphan call made meanwhile still drops the answer.
        if (request.callback && !orphaned)
        {
            // Added before the push for the same reason as in Push: the tick may take the answer
            // immediately.
            undeliveredBytes += RecordBytes + answer.text.size();
            responses.push({answer.status, std::move(answer.text), request.vm, std::move(request.callback)});
            ++responseCount;
        }
        // Lets go of the texts and any callback left before the request stops counting as pending.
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
        // Given back before the callback runs, so an answer whose function cannot be pushed frees
        // its share as well.
        undeliveredBytes -= RecordBytes + response.text.size();
        // Not checked for null: whoever queues a request with a callback must name an engine that
        // is still there at delivery.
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
