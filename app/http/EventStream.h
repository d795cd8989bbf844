#pragma once
// The trace's JSON lines, handed from the formatter thread (TraceReplay) to the subscribers
// of the live event stream (Server-Sent Events), each with its own filter by unit, function
// code and event.
//
// The writer never waits on a client: with nobody subscribed a line costs one atomic load;
// else each subscriber whose filter takes it gets a copy in its own ring, under that
// subscriber's mutex, which its reader holds only to copy a bounded piece out. A full ring
// drops its oldest lines and counts them, so a slow client loses lines, not the writer its
// time. Readers look into their rings every POLL_MS rather than being woken: a person or a
// script watching the stream does not see 50 ms.

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/trace/TraceSink.h"

class EventStream final : public TraceSink {
  public:
    // Each open stream holds an HTTP worker: well below their number, so that the API keeps some.
    static constexpr int MAX_SUBSCRIBERS = 8;
    // Bytes of lines held per subscriber: some hundreds of lines.
    static constexpr std::size_t RING_BYTES = 256 * 1024;
    static constexpr int POLL_MS = 50;
    // The events a filter can name, as the trace's lines name them.
    // The DEV_ events are the device leg of --upstream.
    enum Event {
        RX,
        TX,
        DROP,
        OPEN,
        CLOSE,
        FULL,
        SECURED,
        REFUSED,
        FAULT,
        HOLD,
        COUNTERS,
        DEV_TX,
        DEV_RX,
        DEV_REFUSED,
        DEV_TIMEOUT,
        DEV_LINK,
    };
    static constexpr const char* EVENT_NAMES[] = {
        "RX",    "TX",   "DROP",     "OPEN",   "CLOSE",  "FULL",        "SECURED",     "REFUSED",
        "FAULT", "HOLD", "COUNTERS", "DEV_TX", "DEV_RX", "DEV_REFUSED", "DEV_TIMEOUT", "DEV_LINK"};

    // What the next line is about, as its keys show it; -1 where it names no unit or
    // function code.
    struct LineFacts {
        int unit = -1;
        int function = -1;
        Event event = RX;
    };

    // Which lines a subscriber gets; a part left empty takes every line. A line that does
    // not name a unit (or a function code) passes no unit (function code) filter.
    struct Filter {
        bool anyUnit = true;
        std::bitset<256> units;
        bool anyFunction = true;
        std::bitset<256> functions;
        bool anyEvent = true;
        std::bitset<std::size(EVENT_NAMES)> events;

        // Comma-separated lists: units and function codes as numbers or ranges ("1,3-5"),
        // events by name ("RX,TX"). Returns "" or why the text is refused.
        [[nodiscard]] std::string parse(std::string_view unitList, std::string_view functionList,
                                        std::string_view eventList);
    };

    EventStream();
    ~EventStream() override;
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Formatter thread. The facts of the line that line() gets next.
    void nextLine(const LineFacts& facts) { pendingFacts = facts; }
    // TraceSink.
    void line(std::string_view text) override;
    // Lines lost before they were written (a full record ring): every subscriber is told.
    void lose(std::uint64_t count);
    // Nothing to do: readers find the lines at their next look.
    void flush() override {}
    // One load: whether a line would go anywhere.
    [[nodiscard]] bool hasSubscribers() const {
        return subscriberCount.load(std::memory_order_relaxed) > 0;
    }

    // HTTP threads. A subscriber id, or -1 when MAX_SUBSCRIBERS are open.
    int subscribe(const Filter& filter);
    void unsubscribe(int id);
    // Appends the subscriber's waiting lines to out, each as a Server-Sent Event
    // ("data: LINE" and an empty line), looking again every POLL_MS up to timeout for one
    // to come (out is left
    // empty when none came: the caller may send a comment to find a closed client). Lines
    // lost since the last call go first, as one event "dropped" with data {"dropped":N}.
    // False once the stream is shut down.
    bool take(int id, std::string& out, std::chrono::milliseconds timeout);
    // Ends every wait in take(), for the server's end.
    void shutDown();

  private:
    struct Subscriber;
    static bool takes(const Filter& filter, const LineFacts& facts);

    std::atomic<int> subscriberCount{0};
    std::unique_ptr<Subscriber[]> subscribers;
    // Formatter thread only.
    LineFacts pendingFacts;
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopped = false;  // under wakeMutex
    // Guards taking and giving up a subscriber slot (HTTP threads only).
    std::mutex slotsMutex;
};
