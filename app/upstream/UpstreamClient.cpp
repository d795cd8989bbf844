/*
 * Turns the gate's event-driven interface into one blocking call. exchange submits the request
 * under a fresh ticket, then loops: it waits in select on the gate's descriptor and next due time,
 * and pumps the gate until the gate hands back an answer. The gate's callbacks, received as
 * PassedReplies and UpstreamObserver, fill the per-exchange fields that exchange then turns into
 * its result.
 */
#include "app/upstream/UpstreamClient.h"

#include <sys/select.h>

#include <cerrno>
#include <cstring>

UpstreamClient::UpstreamClient(const UpstreamEndpoint& endpoint, const UpstreamSettings& settings)
    : gate(endpoint, settings), timeoutMs(settings.timeoutMs) {
    // The gate reports time-outs, refused replies and link events to this object.
    gate.setObserver(this);
}

bool UpstreamClient::exchange(const std::uint8_t request[], std::size_t length,
                              std::uint8_t reply[], std::size_t& replyLength,
                              std::string& failure) {
    answer = reply;
    answerLength = 0;
    answered = timedOut = pathFailed = false;
    lastRefusal.clear();
    // A non-zero result is the exception code the gate refused with at once, for a down link or a
    // full queue; both are reported as unreachable.
    const std::uint8_t refusedAtOnce = gate.submit(++nextTicket, request, length);
    if (refusedAtOnce != 0) {
        failure = "device unreachable";
        return false;
    }
    while (!answered) {
        bool forWriting = false;
        const int fd = gate.descriptor(forWriting);
        timespec due{};
        timeval wait{};
        timeval* limit = nullptr;
        if (gate.nextDue(due)) {
            wait = DeadlineTimer::timeUntil(due, DeadlineTimer::readClock());
            limit = &wait;
        }
        fd_set set;
        FD_ZERO(&set);
        if (fd >= 0) FD_SET(fd, &set);
        // With no descriptor and no due time, select would block forever.
        if (fd < 0 && limit == nullptr) {
            failure = "nothing to wait for";
            return false;
        }
        // Only whether anything was ready is passed on; an EINTR simply leads to a pump.
        const int ready = select(fd + 1, forWriting ? nullptr : &set, forWriting ? &set : nullptr,
                                 nullptr, limit);
        if (ready < 0 && errno != EINTR) {
            failure = std::string("select: ") + std::strerror(errno);
            return false;
        }
        gate.pump(ready > 0, DeadlineTimer::readClock(), *this);
    }
    replyLength = answerLength;
    // A time-out also arrives as a passed reply, the gate's own exception, so answered is set and
    // these flags decide the result.
    if (timedOut) {
        failure = "no reply within " + std::to_string(timeoutMs) + " ms";
        if (!lastRefusal.empty()) failure += " (refused: " + lastRefusal + ")";
        return false;
    }
    if (pathFailed) {
        failure = "device unreachable";
        return false;
    }
    return true;
}

void UpstreamClient::passedReply(std::uint64_t /*ticket*/, const std::uint8_t frame[],
                                 std::size_t length) {
    std::memcpy(answer, frame, length);
    answerLength = length;
    answered = true;
    // The gate's own 0x0A answers for a path that failed; a device's 0x0A is its reply.
    pathFailed = pathFailed && length == 3 && frame[2] == UpstreamGate::GATEWAY_PATH_UNAVAILABLE;
}

void UpstreamClient::upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t /*wire*/[],
                                          std::size_t /*length*/) {
    // Only the latest refusal is kept, to be named in the time-out message.
    lastRefusal = ReplyCheck::text(reason);
}

void UpstreamClient::upstreamTimeout(std::uint64_t /*ticket*/) { timedOut = true; }

void UpstreamClient::upstreamLink(UpstreamLinkEvent event) {
    if (event != UpstreamLinkEvent::REESTABLISHED) pathFailed = true;
}
