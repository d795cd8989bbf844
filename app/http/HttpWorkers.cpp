/*
 * Runs accepted connections on a fixed set of worker threads, fed from a mutex-guarded deque of at
 * most limit jobs. When the deque is full, enqueue runs the job on the caller's thread, and
 * shutdown lets the workers drain the deque before it joins them.
 */
#include "app/http/HttpWorkers.h"

#include <utility>

HttpWorkers::HttpWorkers(std::size_t workerCount, std::size_t queueLimit) : limit(queueLimit) {
    workers.reserve(workerCount);
    for (std::size_t i = 0; i < workerCount; ++i) workers.emplace_back([this] { work(); });
}

HttpWorkers::~HttpWorkers() { shutdown(); }

void HttpWorkers::enqueue(std::function<void()> job) {
    {
        const std::lock_guard<std::mutex> held(mutex);
        if (jobs.size() < limit) {
            jobs.push_back(std::move(job));
            ready.notify_one();
            return;
        }
    }
    // The queue is full: the job runs here, on the accepting thread and outside the lock.
    job();
}

void HttpWorkers::shutdown() {
    {
        const std::lock_guard<std::mutex> held(mutex);
        stopping = true;
    }
    ready.notify_all();
    for (std::thread& worker : workers) {
        if (worker.joinable()) worker.join();
    }
}

void HttpWorkers::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> held(mutex);
            ready.wait(held, [this] { return stopping || !jobs.empty(); });
            // Empty here means stopping is set, so every queued job is served before a worker
            // ends.
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
}
