#pragma once
// The threads that serve HTTP connections: a fixed number of workers and a bounded queue of
// accepted connections waiting for one. When the queue is full the accepting thread serves
// the connection itself, so it accepts nothing more until then and further clients wait in
// the kernel's backlog: open connections stay bounded, and a slow or stalled client ties
// up one worker (until the read time-out), never the Modbus thread.

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class HttpWorkers final : public httplib::TaskQueue {
  public:
    HttpWorkers(std::size_t workerCount, std::size_t queueLimit);
    HttpWorkers(const HttpWorkers&) = delete;
    HttpWorkers& operator=(const HttpWorkers&) = delete;
    ~HttpWorkers() override;

    void enqueue(std::function<void()> job) override;
    // Serves what is queued, then joins the workers.
    void shutdown() override;

  private:
    void work();

    std::size_t limit;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> workers;
};
