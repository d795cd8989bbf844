/*
 * Keeps one fixed-size byte ring per subscriber slot, each line stored as a four-byte length
 * followed by its bytes. The formatter thread's line() copies a line into the ring of each active
 * subscriber whose filter takes the facts given by nextLine(), dropping that ring's oldest lines
 * to make room. An HTTP thread's take() copies whole lines out in bounded pieces and frames them
 * as Server-Sent Events. Slots are claimed and released under slotsMutex, and shutDown() ends
 * every waiting take().
 */
#include "app/http/EventStream.h"

#include <cstring>
#include <utility>
#include <vector>

#include "app/faults/FaultRule.h"

namespace {

// Each line in a ring: its length, then its bytes.
using LengthField = std::uint32_t;
constexpr std::size_t LENGTH_BYTES = sizeof(LengthField);
// At most this much is copied out of a ring per hold of its mutex.
constexpr std::size_t TAKE_PIECE_BYTES = 16384;

// A comma-separated list of numbers and ranges within 0..max into set.
bool parseNumbers(std::string_view list, std::uint32_t max, std::bitset<256>& set) {
    // Each piece between commas goes through parseFaultRange bounded to 0..max and sets every
    // value it spans, so "1,3-5" sets 1, 3, 4 and 5. A piece that fails refuses the whole list.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        FaultRange range;
        if (!parseFaultRange(list.substr(0, comma), 0, max, range)) return false;
        for (std::uint32_t value = range.first; value <= range.last; ++value) set.set(value);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return true;
}

}  // namespace

// One slot's ring is a circular buffer of RING_BYTES: head marks its oldest byte and used counts
// the bytes held, so free space starts at (head + used) % RING_BYTES.
struct EventStream::Subscriber {
    std::mutex mutex;
    std::atomic<bool> active{false};
    // Under mutex.
    Filter filter;
    std::unique_ptr<char[]> ring;
    std::size_t head = 0;  // where the oldest line starts
    std::size_t used = 0;
    std::uint64_t dropped = 0;

    // The caller must leave length within RING_BYTES - used. The copy splits at the ring's end:
    // with head 262140, used 0 and 14 bytes, 4 land at the end and 10 at the start.
    void copyIn(const void* from, std::size_t length) {
        const std::size_t at = (head + used) % RING_BYTES;
        const std::size_t first = std::min(length, RING_BYTES - at);
        std::memcpy(ring.get() + at, from, first);
        std::memcpy(ring.get(), static_cast<const char*>(from) + first, length - first);
        used += length;
    }
    void copyOut(void* to, std::size_t length) {
        const std::size_t first = std::min(length, RING_BYTES - head);
        std::memcpy(to, ring.get() + head, first);
        std::memcpy(static_cast<char*>(to) + first, ring.get(), length - first);
        head = (head + length) % RING_BYTES;
        used -= length;
    }
    // Reading the length prefix already moves head past it; the line's bytes are then skipped the
    // same way.
    void dropOldest() {
        LengthField length = 0;
        copyOut(&length, LENGTH_BYTES);
        head = (head + length) % RING_BYTES;
        used -= length;
        ++dropped;
    }
    void push(std::string_view text) {
        const std::size_t need = LENGTH_BYTES + text.size();
        // Such a line could not fit even an empty ring.
        if (need > RING_BYTES) {
            ++dropped;
            return;
        }
        while (RING_BYTES - used < need) dropOldest();
        const auto length = static_cast<LengthField>(text.size());
        copyIn(&length, LENGTH_BYTES);
        copyIn(text.data(), text.size());
    }
};

std::string EventStream::Filter::parse(std::string_view unitList, std::string_view functionList,
                                       std::string_view eventList) {
    // An empty list means any. The sets are only added to, never cleared.
    anyUnit = unitList.empty();
    if (!parseNumbers(unitList, 255, units)) return "unit must list unit ids 0-255";
    anyFunction = functionList.empty();
    if (!parseNumbers(functionList, 255, functions))
        return "function must list function codes 0-255";
    anyEvent = eventList.empty();
    while (!eventList.empty()) {
        const std::size_t comma = eventList.find(',');
        const std::string_view name = eventList.substr(0, comma);
        std::size_t index = 0;
        while (index < std::size(EVENT_NAMES) && name != EVENT_NAMES[index]) ++index;
        if (index == std::size(EVENT_NAMES)) return "event must list event names such as RX,TX";
        events.set(index);
        eventList =
            comma == std::string_view::npos ? std::string_view() : eventList.substr(comma + 1);
    }
    return {};
}

EventStream::EventStream() : subscribers(std::make_unique<Subscriber[]>(MAX_SUBSCRIBERS)) {}

EventStream::~EventStream() = default;

bool EventStream::takes(const Filter& filter, const LineFacts& facts) {
    const auto in = [](bool any, const auto& set, int value) {
        // A value of -1, from a line naming no unit or function, is out of range, so it passes
        // only an any filter.
        return any || (value >= 0 && static_cast<std::size_t>(value) < set.size() &&
                       set.test(static_cast<std::size_t>(value)));
    };
    return in(filter.anyUnit, filter.units, facts.unit) &&
           in(filter.anyFunction, filter.functions, facts.function) &&
           in(filter.anyEvent, filter.events, static_cast<int>(facts.event));
}

void EventStream::line(std::string_view text) {
    if (!hasSubscribers()) return;
    // The line end is the event's to add.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const LineFacts facts = pendingFacts;
    // Resetting the facts makes a later line whose facts were not given count as unit -1, function
    // -1, event RX.
    pendingFacts = LineFacts{};
    for (int i = 0; i < MAX_SUBSCRIBERS; ++i) {
        Subscriber& subscriber = subscribers[static_cast<std::size_t>(i)];
        // The unlocked check skips idle slots without taking their mutex. It is checked again
        // under the mutex, because unsubscribe may clear it in between.
        if (!subscriber.active.load(std::memory_order_acquire)) continue;
        const std::lock_guard<std::mutex> hold(subscriber.mutex);
        if (!subscriber.active.load(std::memory_order_relaxed) || !takes(subscriber.filter, facts))
            continue;
        subscriber.push(text);
    }
}

// Each active slot's dropped count grows here, and take() reports it before its next lines.
void EventStream::lose(std::uint64_t count) {
    for (int i = 0; i < MAX_SUBSCRIBERS; ++i) {
        Subscriber& subscriber = subscribers[static_cast<std::size_t>(i)];
        const std::lock_guard<std::mutex> hold(subscriber.mutex);
        if (subscriber.active.load(std::memory_order_relaxed)) subscriber.dropped += count;
    }
}

int EventStream::subscribe(const Filter& filter) {
    const std::lock_guard<std::mutex> slots(slotsMutex);
    for (int i = 0; i < MAX_SUBSCRIBERS; ++i) {
        Subscriber& subscriber = subscribers[static_cast<std::size_t>(i)];
        if (subscriber.active.load(std::memory_order_relaxed)) continue;
        {
            const std::lock_guard<std::mutex> hold(subscriber.mutex);
            // Allocated by the first subscriber of the slot, on its thread, and kept.
            if (!subscriber.ring) subscriber.ring = std::make_unique<char[]>(RING_BYTES);
            subscriber.filter = filter;
            subscriber.head = 0;
            subscriber.used = 0;
            subscriber.dropped = 0;
            // The slot is marked active last, under its mutex, so line() never finds it active
            // with a previous subscriber's filter or ring position.
            subscriber.active.store(true, std::memory_order_release);
        }
        subscriberCount.fetch_add(1, std::memory_order_relaxed);
        return i;
    }
    return -1;
}

void EventStream::unsubscribe(int id) {
    // Out-of-range or already inactive ids are ignored, so a second call does nothing. The ring is
    // kept for the slot's next subscriber.
    if (id < 0 || id >= MAX_SUBSCRIBERS) return;
    const std::lock_guard<std::mutex> slots(slotsMutex);
    Subscriber& subscriber = subscribers[static_cast<std::size_t>(id)];
    if (!subscriber.active.load(std::memory_order_relaxed)) return;
    {
        const std::lock_guard<std::mutex> hold(subscriber.mutex);
        subscriber.active.store(false, std::memory_order_relaxed);
    }
    subscriberCount.fetch_sub(1, std::memory_order_relaxed);
}

bool EventStream::take(int id, std::string& out, std::chrono::milliseconds timeout) {
    if (id < 0 || id >= MAX_SUBSCRIBERS) return false;
    Subscriber& subscriber = subscribers[static_cast<std::size_t>(id)];
    std::vector<char> piece;
    // A piece ends after the line that passes its size, and lines are at most 16 KiB: no
    // allocation while the ring is held.
    piece.reserve(2 * TAKE_PIECE_BYTES + LENGTH_BYTES);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each round drains the ring piece by piece. It returns if any line came or the deadline
    // passed, and otherwise sleeps up to POLL_MS, so with IDLE_MS 1000 an idle stream looks about
    // 20 times before returning.
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(wakeMutex);
            if (stopped) return false;
        }
        bool any = false;
        for (;;) {
            // A bounded piece per hold, so that the writer waits for no long copy.
            piece.clear();
            std::uint64_t dropped = 0;
            {
                const std::lock_guard<std::mutex> hold(subscriber.mutex);
                // The count is taken and zeroed in the same hold as the lines, so each lost line
                // is reported once.
                dropped = std::exchange(subscriber.dropped, 0);
                // Whole lines are copied with their prefixes, so the piece can be unframed after
                // the mutex is released.
                while (subscriber.used > 0 && piece.size() < TAKE_PIECE_BYTES) {
                    LengthField length = 0;
                    subscriber.copyOut(&length, LENGTH_BYTES);
                    const std::size_t at = piece.size();
                    piece.resize(at + LENGTH_BYTES + length);
                    std::memcpy(piece.data() + at, &length, LENGTH_BYTES);
                    subscriber.copyOut(piece.data() + at + LENGTH_BYTES, length);
                }
            }
            // The lines lost came before those still held.
            if (dropped > 0)
                out.append("event: dropped\ndata: {\"dropped\":")
                    .append(std::to_string(dropped))
                    .append("}\n\n");
            if (piece.empty()) break;
            any = true;
            for (std::size_t at = 0; at < piece.size();) {
                LengthField length = 0;
                std::memcpy(&length, piece.data() + at, LENGTH_BYTES);
                out.append("data: ")
                    .append(piece.data() + at + LENGTH_BYTES, length)
                    .append("\n\n");
                at += LENGTH_BYTES + length;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // A dropped event alone is not a line: the wait goes on, with that event already in out.
        if (any || now >= deadline) return true;
        std::unique_lock<std::mutex> hold(wakeMutex);
        // The predicate ends the wait early only for shutDown; new lines are found at the next
        // look.
        wake.wait_for(hold,
                      std::min<std::chrono::steady_clock::duration>(
                          deadline - now, std::chrono::milliseconds(POLL_MS)),
                      [&] { return stopped; });
    }
}

void EventStream::shutDown() {
    {
        const std::lock_guard<std::mutex> hold(wakeMutex);
        // Setting it under wakeMutex keeps a take() that sits between its check and its wait from
        // missing it.
        stopped = true;
    }
    wake.notify_all();
}
