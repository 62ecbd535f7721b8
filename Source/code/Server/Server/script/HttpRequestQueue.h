// HttpRequestQueue: the outbound HTTP requests a resource's scripts queued and
// the answers that go back to their callbacks. The main thread queues requests
// and delivers answers on the tick; the resource worker performs the requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <oneapi/tbb/concurrent_queue.h>

#include "script/HttpRequest.h"
#include "script/ScriptVM.h"

class HttpRequestQueue
{
public:
    struct Request
    {
        std::string url;
        HttpMethod method = HttpMethod::Get;
        std::string body;
        HttpHeaderMap headers;
        ScriptVM* vm = nullptr;
        ScriptFunctionPtr callback;
    };

    struct Response
    {
        int64_t status = 0;
        std::string text;
        ScriptVM* vm = nullptr;
        ScriptFunctionPtr callback;
    };

    using Performer = std::function<HttpAnswer(const Request&)>;

    // `pending` counts the owner's queued background work: one per request
    // until it is performed. `wake` tells the worker that work is waiting.
    HttpRequestQueue(std::atomic<uint32_t>& pending, std::function<void()> wake);
    HttpRequestQueue(std::atomic<uint32_t>& pending, std::function<void()> wake, Performer performer);
    ~HttpRequestQueue();
    HttpRequestQueue(const HttpRequestQueue&) = delete;
    HttpRequestQueue& operator=(const HttpRequestQueue&) = delete;

    // Main thread. False, queueing nothing, when the requests already waiting
    // hold MaxQueuedBytes (the copies live outside the script's memory
    // budget), or the queue is orphaned.
    bool Push(std::string url, HttpMethod method, std::string body, HttpHeaderMap headers, ScriptVM* vm,
              ScriptFunctionPtr callback);
    void DeliverResponses();
    // Main thread, when the owner goes and leaves the queue to the worker's
    // last pass: the requests waiting are still sent, but their answers are
    // dropped.
    void Orphan();

    // Worker thread, never on two threads at once. Starts no new request once
    // a pass has run for PassBudgetMs, or when `goOn` (empty: always) says no:
    // the rest waits for the next pass, so that whoever waits for the worker
    // to leave this queue waits at most that long plus one request's
    // time-out. Answers not yet delivered that hold MaxUndeliveredBytes hold
    // back the next request until the tick took them.
    void ProcessPending(const std::function<bool()>& goOn = {});

    static constexpr int64_t PassBudgetMs = 1000;
    static constexpr size_t MaxQueuedBytes = size_t{64} * 1024 * 1024;
    static constexpr size_t MaxUndeliveredBytes = size_t{64} * 1024 * 1024;

private:
    // First, beside the fields of its owner that every tick reads.
    std::atomic<size_t> responseCount{0};
    std::atomic<uint32_t>& pending;
    std::function<void()> wake;
    Performer performer;
    tbb::concurrent_queue<Request> requests;
    tbb::concurrent_queue<Response> responses;
    std::atomic<size_t> queuedBytes{0};
    std::atomic<size_t> undeliveredBytes{0};
    std::atomic<bool> orphaned{false};
};
