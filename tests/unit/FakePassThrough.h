#pragma once
// A pass-through without a device, for the transport tests: it passes the units it is told,
// records what it is handed and forgotten, and answers each request from a table of canned
// replies once the test releases them (its descriptor, an eventfd, then turns readable).
// Also a fault injector that gives every request the same answer.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/DeadlineTimer.h"
#include "engine/FaultInjector.h"
#include "engine/MbusProtocol.h"
#include "engine/PassThrough.h"

class FakePassThrough : public PassThrough {
  public:
    using Frame = std::vector<std::uint8_t>;
    struct Submitted {
        std::uint64_t ticket;
        Frame frame;
    };

    FakePassThrough() : event(eventfd(0, EFD_NONBLOCK)) {}
    ~FakePassThrough() override { close(event); }
    FakePassThrough(const FakePassThrough&) = delete;
    FakePassThrough& operator=(const FakePassThrough&) = delete;

    [[nodiscard]] bool passes(std::uint8_t unit) const override { return units.count(unit) != 0; }
    [[nodiscard]] std::uint8_t submit(std::uint64_t ticket, const std::uint8_t frame[],
                                      std::size_t length) override {
        if (refuseWith != 0) return refuseWith;
        submitted.push_back({ticket, Frame(frame, frame + length)});
        waiting.push_back(submitted.back());
        if (answerAtOnce) release();
        return 0;
    }
    [[nodiscard]] int descriptor(bool& forWriting) const override {
        forWriting = false;
        return event;
    }
    [[nodiscard]] bool nextDue(timespec& due) const override {
        due = dueAt;
        return hasDue;
    }
    // Answers every waiting request once released: its canned reply, an empty one for a
    // broadcast, exception 0x0B for anything else.
    void pump(bool ready, const timespec& now, PassedReplies& replies) override {
        ++pumps;
        if (hasDue && !DeadlineTimer::isBefore(now, dueAt)) hasDue = false;
        if (!ready) return;
        std::uint64_t count = 0;
        (void)read(event, &count, sizeof count);
        const std::vector<Submitted> answering = std::move(waiting);
        waiting.clear();
        for (const Submitted& s : answering) {
            Frame reply;
            const auto canned = cannedReplies.find(s.frame);
            if (canned != cannedReplies.end()) {
                reply = canned->second;
            } else if (s.frame[0] != MBUS_BROADCAST_ADDRESS) {
                reply = {s.frame[0], static_cast<std::uint8_t>(s.frame[1] | MBUS_EXCEPTION_FLAG),
                         MBUS_GATEWAY_TARGET_FAILED};
            }
            replies.passedReply(s.ticket, reply.data(), reply.size());
        }
    }
    void forget(std::uint64_t ticket) override {
        forgotten.push_back(ticket);
        if (!honoursForget) return;
        std::erase_if(waiting, [ticket](const Submitted& s) { return s.ticket == ticket; });
    }

    // The next pump answers every request waiting now.
    void release() const {
        const std::uint64_t one = 1;
        (void)write(event, &one, sizeof one);
    }

    std::set<std::uint8_t> units;
    std::map<Frame, Frame> cannedReplies;
    // Non-zero: every submit is refused with this exception code.
    std::uint8_t refuseWith = 0;
    // Released as soon as submitted (a serial server waits for the reply in its cycle).
    bool answerAtOnce = false;
    // False: a forgotten request is answered anyway, as a reply already on its way is.
    bool honoursForget = true;
    // A time at which the next pump is wanted without the descriptor, once.
    bool hasDue = false;
    timespec dueAt{};
    int pumps = 0;
    std::vector<Submitted> submitted;
    std::vector<std::uint64_t> forgotten;

  private:
    int event;
    std::vector<Submitted> waiting;
};

class SameFaultForEveryRequest : public FaultInjector {
  public:
    explicit SameFaultForEveryRequest(const FaultAction& given) : action(given) {}
    FaultAction decide(int, const std::uint8_t[], std::size_t) override { return action; }
    void fillJunk(std::uint8_t[], std::size_t) override {}
    [[nodiscard]] const char* ruleText(std::int32_t) const override { return "every request"; }

    FaultAction action;
};
