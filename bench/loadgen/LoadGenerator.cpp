/*
 * Runs closed-loop load: every client keeps one read request in flight, and each correct reply is
 * timed and at once followed by the next request. run opens all clients and sends their first
 * requests, then loops until the end time or the request limit. On each pass it opens the measured
 * window after the warm-up, prints slice reports, and lets handleDeadlines retry, time out or
 * reopen clients. It then waits in epoll_wait, or with one client in a blocking receive. Replies
 * pass through onStreamReadable or onDatagramReadable, which check them and call completeRequest,
 * sendRequest or reopenClient; totals, the histograms and the slice counters are shared by all of
 * these.
 */
#include "bench/loadgen/LoadGenerator.h"

#include "bench/loadgen/WindowReport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

static constexpr std::int64_t NANOS_PER_MICRO = 1000;
static constexpr std::int64_t NANOS_PER_MILLI = 1000 * 1000;
static constexpr std::int64_t NANOS_PER_SECOND = 1000 * 1000 * 1000;
static constexpr int CONNECT_TIMEOUT_MS = 1000;
// A client whose socket could not be reopened tries again after this pause, so that a
// vanished server does not turn the generator into a busy loop.
static constexpr std::int64_t REOPEN_PAUSE_NANOS = 100 * NANOS_PER_MILLI;
static constexpr int MAX_EVENTS = 64;

static std::int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * NANOS_PER_SECOND + now.tv_nsec;
}

static std::int64_t secondsToNanos(double seconds) {
    return static_cast<std::int64_t>(seconds * static_cast<double>(NANOS_PER_SECOND));
}

static std::string describeErrno(const char* what) {
    // Must run right after the failing call, before anything else can change errno.
    return std::string(what) + ": " + std::strerror(errno);
}

// With -U off, otherFraming is built for the main unit, so both framings produce the same
// requests. A single client waits in a blocking receive instead of epoll_wait.
LoadGenerator::LoadGenerator(const LoadConfig& config_)
    : config(config_),
      framing(config_.mode, config_.unit, config_.startAddress, config_.quantity),
      otherFraming(
          config_.mode,
          config_.otherUnit >= 0 ? static_cast<std::uint8_t>(config_.otherUnit) : config_.unit,
          config_.startAddress, config_.quantity),
      waitInReceive(config_.connections == 1),
      reportNanos(secondsToNanos(config_.reportSeconds)),
      clients(static_cast<std::size_t>(config_.connections)) {
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_port = htons(config.port);
}

// Opens, connects and registers one client's socket; the client is changed only at the end, so on
// failure it keeps its previous state. failure is filled only when the caller passes one (the
// initial opens in run); later reopens pass null and count a connection error instead.
bool LoadGenerator::openClient(std::size_t index, std::string* failure) {
    LoadClient& client = clients[index];
    const bool stream = config.mode != LoadMode::UDP;
    SocketHandle socket(
        ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        if (failure != nullptr) {
            *failure = describeErrno("socket");
        }
        return false;
    }
    if (stream) {
        // Requests are single small writes that must leave at once.
        const int on = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // For UDP, connect only fixes the peer: send needs no address and receive takes
    // datagrams from the server alone.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&serverAddress),
                  sizeof serverAddress) != 0) {
        // The socket is non-blocking, so a TCP connect still under way returns EINPROGRESS and is
        // finished by the poll below.
        if (errno != EINPROGRESS) {
            if (failure != nullptr) {
                *failure = describeErrno("connect");
            }
            return false;
        }
        // Loopback connects complete at once unless the server's backlog is full.
        pollfd waiting{socket.get(), POLLOUT, 0};
        int error = 0;
        socklen_t errorLength = sizeof error;
        // POLLOUT marks the end of the attempt, and SO_ERROR then holds its result, 0 on success;
        // a poll timeout is reported as ETIMEDOUT.
        const int ready = ::poll(&waiting, 1, CONNECT_TIMEOUT_MS);
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0 ||
                   ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) {
            error = errno;
        }
        if (error != 0) {
            if (failure != nullptr) {
                // errno is set so that describeErrno formats the saved error instead of whatever a
                // later call left there.
                errno = error;
                *failure = describeErrno("connect");
            }
            return false;
        }
    }
    if (config.mode == LoadMode::TLS) {
        std::string why;
        if (!client.tls.connect(tlsContext.get(), socket.get(), CONNECT_TIMEOUT_MS, why)) {
            if (failure != nullptr) {
                *failure = why;
            }
            return false;
        }
    }
    // With one client, run reads without waiting in epoll, so the socket turns blocking with the
    // reply or retry time as its receive time-out; a plain recv then fails with EAGAIN or
    // EWOULDBLOCK, which the handlers treat as nothing to read. For example 1500 ms becomes {1,
    // 500000}.
    if (waitInReceive) {
        const int timeoutMs =
            config.mode == LoadMode::UDP ? config.udpRetryMs : config.replyTimeoutMs;
        const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int flags = ::fcntl(socket.get(), F_GETFL);
        if (flags == -1 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            if (failure != nullptr) {
                *failure = describeErrno("blocking receive set-up");
            }
            return false;
        }
    }
    epoll_event interest{};
    interest.events = EPOLLIN;
    // The client's index rides in the event, so run can map each event back to its client.
    interest.data.u64 = index;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, socket.get(), &interest) != 0) {
        if (failure != nullptr) {
            *failure = describeErrno("epoll_ctl");
        }
        return false;
    }
    // Only now does the client take the socket, after every step above has succeeded.
    client.socket = std::move(socket);
    client.received = 0;
    return true;
}

// Leaves the client DOWN with retryAt as its deadline; handleDeadlines reopens it once that time
// passes. The TLS session goes before the socket it runs over.
void LoadGenerator::closeClient(LoadClient& client, std::int64_t retryAt) {
    client.tls.reset();
    client.socket.reset();  // closing also drops it from the epoll set
    client.state = LoadClient::State::DOWN;
    client.received = 0;
    client.deadline = retryAt;
}

// A stream that failed or went out of step is given up and replaced by a new connection,
// as a master would do; a new request goes out on it at once.
void LoadGenerator::reopenClient(std::size_t index, std::int64_t now) {
    LoadClient& client = clients[index];
    // The pause is set before the reopen, so a failed reopen leaves the client DOWN until
    // handleDeadlines tries again after it. Every attempt counts as a reconnect.
    closeClient(client, now + REOPEN_PAUSE_NANOS);
    ++totals.reconnects;
    if (!openClient(index, nullptr)) {
        ++totals.connectionErrors;
        return;
    }
    sendRequest(index, monotonicNanos(), false);
}

void LoadGenerator::sendRequest(std::size_t index, std::int64_t now, bool resend) {
    LoadClient& client = clients[index];
    std::uint8_t request[ReadRequestFraming::MAX_REQUEST_SIZE];
    // Ids advance with every attempt and wrap from 65535 to 0 as uint16_t.
    const std::uint16_t transactionId = client.nextTransactionId++;
    const std::size_t length = framingOf(index).buildRequest(transactionId, request);
    // A resend keeps requestStart and firstTransactionId, so latency runs from the first send and
    // a reply to any attempt stays in range.
    if (!resend) {
        client.requestStart = now;
        client.firstTransactionId = transactionId;
    }
    client.lastTransactionId = transactionId;
    client.state = LoadClient::State::WAITING_REPLY;
    // The deadline is set before sending, so even a lost datagram is resent when it passes.
    client.deadline = now + std::int64_t{config.mode == LoadMode::UDP ? config.udpRetryMs
                                                                      : config.replyTimeoutMs} *
                                NANOS_PER_MILLI;
    ++totals.requestsSent;
    const ssize_t sent = sendBytes(client, request, length);
    if (sent == static_cast<ssize_t>(length)) {
        return;
    }
    ++totals.connectionErrors;
    // A lost datagram is what the retry is for; a stream that took part of a request (or
    // none) cannot be trusted any more.
    if (config.mode != LoadMode::UDP) {
        // The stream client goes DOWN; its new deadline replaces the reply time-out set above.
        closeClient(client, now + REOPEN_PAUSE_NANOS);
    }
}

void LoadGenerator::completeRequest(std::size_t index, std::int64_t now) {
    LoadClient& client = clients[index];
    // Latency in whole microseconds from the first send. A negative difference is recorded as 0 in
    // the histogram, but the sum takes it as it is.
    const std::int64_t micros = (now - client.requestStart) / NANOS_PER_MICRO;
    const auto sample = static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0));
    // The other unit's replies go only to their own histogram, and count neither in windowRequests
    // nor in the per-client counters.
    if (measuring && isOther(index)) {
        otherLatencies.record(sample);
    } else if (measuring) {
        latencies.record(sample);
        latencySumMicros += static_cast<double>(micros);
        ++windowRequests;
        ++client.measuredReplies;
        ++client.sliceReplies;
        ++sliceRequests;
        sliceMaxMicros = std::max(sliceMaxMicros, sample);
    }
    client.received = 0;
    ++answered;
    if (limitReached()) {
        // The last request of the run: the client stays quiet until the run ends.
        client.state = LoadClient::State::DONE;
        // The maximum deadline keeps handleDeadlines from ever acting on a DONE client.
        client.deadline = std::numeric_limits<std::int64_t>::max();
        return;
    }
    if (config.connectionPerRequest) {
        renewConnection(index);
        return;
    }
    sendRequest(index, now, false);
}

void LoadGenerator::renewConnection(std::size_t index) {
    LoadClient& client = clients[index];
    // The TLS session is closed before closeClient drops it, and then a fresh connection carries
    // the next request; if opening fails, the client stays DOWN with the pause as its deadline.
    client.tls.close();
    closeClient(client, monotonicNanos() + REOPEN_PAUSE_NANOS);
    if (!openClient(index, nullptr)) {
        ++totals.connectionErrors;
        return;  // DOWN: the deadline reopens it
    }
    sendRequest(index, monotonicNanos(), false);
}

ssize_t LoadGenerator::sendBytes(LoadClient& client, const std::uint8_t* bytes,
                                 std::size_t length) {
    if (client.tls.isOpen()) {
        return client.tls.send(bytes, length);
    }
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return ::send(client.socket.get(), bytes, length, MSG_NOSIGNAL);
}

ssize_t LoadGenerator::receiveBytes(LoadClient& client, std::uint8_t* buffer, std::size_t length) {
    if (client.tls.isOpen()) {
        return client.tls.receive(buffer, length);
    }
    return ::recv(client.socket.get(), buffer, length, 0);
}

void LoadGenerator::countReply(ReplyStatus status) {
    ++totals.repliesTotal;
    ++totals.replyChecks[static_cast<std::size_t>(status)];
}

void LoadGenerator::onReadable(std::size_t index) {
    if (config.mode == LoadMode::UDP) {
        onDatagramReadable(index);
    } else {
        onStreamReadable(index);
    }
}

void LoadGenerator::onStreamReadable(std::size_t index) {
    LoadClient& client = clients[index];
    // The reply buffer has one byte beyond the largest reply, so extra bytes after a full-size
    // reply show up instead of being left unread.
    const ssize_t got = receiveBytes(client, client.reply + client.received,
                                     sizeof client.reply - client.received);
    // errno is saved at once, before monotonicNanos or later calls can change it.
    const int receiveError = errno;
    const std::int64_t now = monotonicNanos();
    if (got < 0 &&
        (receiveError == EAGAIN || receiveError == EWOULDBLOCK || receiveError == EINTR)) {
        return;
    }
    if (got <= 0) {  // the server closed the connection, or it failed
        ++totals.connectionErrors;
        reopenClient(index, now);
        return;
    }
    client.received += static_cast<std::size_t>(got);
    const std::size_t needed = framingOf(index).replyLength(client.reply, client.received);
    // needed 0 is treated as not enough header yet. Example: with needed 25, 20 bytes received
    // waits for more, 25 goes on to the check, and 30 is rejected below.
    if (needed == 0 || (client.received < needed && needed <= ReadRequestFraming::MAX_REPLY_SIZE)) {
        return;  // a reply split over several segments: wait for the rest
    }
    // The state test also catches bytes arriving for a DONE client.
    if (needed > ReadRequestFraming::MAX_REPLY_SIZE || client.received > needed ||
        client.state != LoadClient::State::WAITING_REPLY) {
        // An impossible length, bytes beyond the reply, or bytes nobody asked for.
        countReply(ReplyStatus::BAD_HEADER);
        reopenClient(index, now);
        return;
    }
    ReplyStatus status = framingOf(index).checkReply(client.reply, needed);
    // RTU frames carry no transaction id, so only MBAP replies are checked against the id of the
    // last attempt.
    if (status == ReplyStatus::OK && config.mode != LoadMode::RTU_OVER_TCP &&
        ReadRequestFraming::transactionIdOf(client.reply) != client.lastTransactionId) {
        status = ReplyStatus::BAD_TRANSACTION;
    }
    countReply(status);
    if (status == ReplyStatus::OK) {
        completeRequest(index, now);
    } else if (status == ReplyStatus::EXCEPTION) {
        // Counted as an error, but the stream is still in step: go on with the next request.
        client.received = 0;
        sendRequest(index, now, false);
    } else {
        // Any other bad reply means the stream is out of step, so it is replaced.
        reopenClient(index, now);
    }
}

void LoadGenerator::onDatagramReadable(std::size_t index) {
    LoadClient& client = clients[index];
    // One recv takes one whole datagram; since the buffer is one byte longer than any valid reply,
    // an oversized datagram still shows up as too long.
    const ssize_t got = ::recv(client.socket.get(), client.reply, sizeof client.reply, 0);
    const int receiveError = errno;
    const std::int64_t now = monotonicNanos();
    if (got < 0) {
        if (receiveError != EAGAIN && receiveError != EWOULDBLOCK && receiveError != EINTR) {
            // For example ECONNREFUSED from an ICMP port unreachable; the retry resends.
            ++totals.connectionErrors;
        }
        return;
    }
    const auto length = static_cast<std::size_t>(got);
    if (length < 2 || length > ReadRequestFraming::MAX_REPLY_SIZE) {
        countReply(ReplyStatus::BAD_HEADER);
        return;
    }
    // Any attempt of the request in flight may be answered; anything older is late.
    const std::uint16_t transactionId = ReadRequestFraming::transactionIdOf(client.reply);
    // Differences are taken modulo 65536: with attempts 65535, 0 and 1, first is 65535 and last is
    // 1, so the span is 2, and a reply with id 0 gives 1, which puts it in flight.
    const bool inFlight =
        client.state == LoadClient::State::WAITING_REPLY &&
        static_cast<std::uint16_t>(transactionId - client.firstTransactionId) <=
            static_cast<std::uint16_t>(client.lastTransactionId - client.firstTransactionId);
    const ReplyStatus status = framingOf(index).checkReply(client.reply, length);
    if (status == ReplyStatus::OK && !inFlight) {
        // An id fewer than 32767 steps behind firstTransactionId counts as a late reply to an
        // earlier request; any other counts as a wrong transaction.
        const bool earlier = static_cast<std::uint16_t>(client.firstTransactionId - transactionId) <
                             std::numeric_limits<std::uint16_t>::max() / 2;
        if (earlier) {
            ++totals.repliesTotal;
            ++totals.lateReplies;
        } else {
            countReply(ReplyStatus::BAD_TRANSACTION);
        }
        return;
    }
    countReply(status);
    if (status == ReplyStatus::OK) {
        completeRequest(index, now);
    } else if (status == ReplyStatus::EXCEPTION && inFlight) {
        sendRequest(index, now, false);
    }
    // Other bad datagrams are dropped; the request is resent when its retry time comes.
}

// Acts on every client whose deadline has passed, then returns the earliest deadline, capped at
// horizon, which run turns into its wait time. DOWN clients are reopened, UDP clients resend with
// a fresh id, and a timed-out stream is replaced.
std::int64_t LoadGenerator::handleDeadlines(std::int64_t now, std::int64_t horizon) {
    std::int64_t earliest = horizon;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        LoadClient& client = clients[i];
        if (client.deadline <= now) {
            if (client.state == LoadClient::State::DOWN) {
                ++totals.reconnects;
                if (openClient(i, nullptr)) {
                    sendRequest(i, now, false);
                } else {
                    ++totals.connectionErrors;
                    // A failed openClient leaves the old, passed deadline, so it is pushed out
                    // here to avoid a retry on every pass.
                    client.deadline = now + REOPEN_PAUSE_NANOS;
                }
            } else if (config.mode == LoadMode::UDP) {
                ++totals.timeouts;
                sendRequest(i, now, true);
            } else {
                ++totals.timeouts;
                reopenClient(i, now);
            }
        }
        // Read after the handling above, so a deadline set there counts.
        earliest = std::min(earliest, client.deadline);
    }
    return earliest;
}

void LoadGenerator::startWindow(std::int64_t now) {
    measuring = true;
    latencies.clear();
    otherLatencies.clear();
    latencySumMicros = 0.0;
    windowRequests = 0;
    for (LoadClient& client : clients) {
        client.measuredReplies = 0;
        client.sliceReplies = 0;
    }
    windowStartedAt = now;
    sliceStart = now;
    // Without slice reports the next report time is the maximum, so it never arrives.
    nextReportAt = reportNanos > 0 ? now + reportNanos : std::numeric_limits<std::int64_t>::max();
    sliceIndex = 0;
    sliceRequests = 0;
    sliceMaxMicros = 0;
    // The totals snapshot lets each slice report only the growth since the previous slice.
    sliceBaseline = totals;
}

void LoadGenerator::reportSlice(std::int64_t now) {
    WindowReport report;
    report.index = ++sliceIndex;
    report.startSeconds = static_cast<double>(sliceStart - windowStartedAt) / NANOS_PER_SECOND;
    report.seconds = static_cast<double>(now - sliceStart) / NANOS_PER_SECOND;
    report.requests = sliceRequests;
    report.minClientRequests = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (isOther(i)) {
            continue;  // slow on purpose, and measured apart
        }
        report.minClientRequests = std::min(report.minClientRequests, clients[i].sliceReplies);
        report.maxClientRequests = std::max(report.maxClientRequests, clients[i].sliceReplies);
        clients[i].sliceReplies = 0;
    }
    report.maxMicros = sliceMaxMicros;
    report.timeouts = totals.timeouts - sliceBaseline.timeouts;
    report.connectionErrors = totals.connectionErrors - sliceBaseline.connectionErrors;
    report.badReplies = totals.badReplies() - sliceBaseline.badReplies();
    if (config.json) {
        printWindowReportJson(stdout, report);
    } else {
        printWindowReportText(stdout, report);
    }
    sliceStart = now;
    sliceRequests = 0;
    sliceMaxMicros = 0;
    sliceBaseline = totals;
    // Slices keep to their schedule; one that ends late is reported with its real length.
    while (nextReportAt <= now) {
        nextReportAt += reportNanos;
    }
}

bool LoadGenerator::run(LoadResult& result, std::string& failure) {
    if (::inet_pton(AF_INET, config.host, &serverAddress.sin_addr) != 1) {
        failure = std::string("not an IPv4 address: ") + config.host;
        return false;
    }
    if (config.mode == LoadMode::TLS) {
        failure = tlsContext.configure(config.certificateFile, config.keyFile, config.caFile);
        if (!failure.empty()) {
            return false;
        }
    }
    // epoll must exist before the clients, since openClient registers each socket with it.
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.isOpen()) {
        failure = describeErrno("epoll_create1");
        return false;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Any client that cannot open at the start fails the whole run, with its reason in
        // failure.
        if (!openClient(i, &failure)) {
            return false;
        }
    }

    const std::int64_t start = monotonicNanos();
    const std::int64_t windowStart = start + secondsToNanos(config.warmupSeconds);
    const std::int64_t end = windowStart + secondsToNanos(config.seconds);
    // Every first request is stamped with start, so the warm-up runs from the same instant for all
    // clients.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        sendRequest(i, start, false);
    }

    epoll_event events[MAX_EVENTS];
    std::int64_t now = start;
    std::int64_t measuredFrom = windowStart;
    while (now < end && !limitReached()) {
        if (!measuring && now >= windowStart) {
            startWindow(now);
            measuredFrom = now;
        }
        if (measuring && now >= nextReportAt) {
            reportSlice(now);
        }
        // Until the window opens, the wait reaches no further than its start; after that, no
        // further than the end or the next slice report.
        const std::int64_t horizon = measuring ? std::min(end, nextReportAt) : windowStart;
        const std::int64_t wakeAt = handleDeadlines(now, horizon);
        if (waitInReceive) {
            // With one client, the blocking receive takes the place of epoll_wait while its socket
            // is open; a DOWN client falls through to epoll_wait until its reopen deadline.
            if (clients[0].socket.isOpen()) {
                onReadable(0);
                now = monotonicNanos();
                continue;
            }
        }
        // Round up so that a deadline less than a millisecond away is not a busy loop.
        const std::int64_t waitNanos = std::max<std::int64_t>(wakeAt - now, 0);
        // For example, 300 us left becomes a 1 ms wait.
        const int waitMs = static_cast<int>((waitNanos + NANOS_PER_MILLI - 1) / NANOS_PER_MILLI);
        const int ready = ::epoll_wait(epoll.get(), events, MAX_EVENTS, waitMs);
        // EINTR leaves ready at -1, so no events are handled and the loop simply goes round again.
        if (ready < 0 && errno != EINTR) {
            failure = describeErrno("epoll_wait");
            return false;
        }
        for (int i = 0; i < ready; ++i) {
            const auto index = static_cast<std::size_t>(events[i].data.u64);
            if (clients[index].socket.isOpen()) {
                onReadable(index);
            }
        }
        now = monotonicNanos();
    }
    if (!measuring) {  // a window shorter than one wait; nothing was measured
        startWindow(now);
        measuredFrom = now;
    }
    // The last, partial slice is reported if any time has passed since the previous one.
    if (reportNanos > 0 && now > sliceStart) {
        reportSlice(now);
    }

    result = totals;
    result.mode = config.mode;
    result.connections = config.connections;
    result.warmupSeconds = config.warmupSeconds;
    // The window's length runs from when it really opened to the last clock reading.
    result.windowSeconds = static_cast<double>(now - measuredFrom) / NANOS_PER_SECOND;
    result.requests = windowRequests;
    result.p50Micros = latencies.percentile(50.0);
    result.p99Micros = latencies.percentile(99.0);
    result.maxMicros = latencies.maximum();
    result.meanMicros =
        windowRequests > 0 ? latencySumMicros / static_cast<double>(windowRequests) : 0.0;
    result.minClientRequests = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (isOther(i)) {
            continue;
        }
        result.minClientRequests = std::min(result.minClientRequests, clients[i].measuredReplies);
        result.maxClientRequests = std::max(result.maxClientRequests, clients[i].measuredReplies);
    }
    result.otherUnit = config.otherUnit;
    result.otherRequests = otherLatencies.count();
    result.otherP50Micros = otherLatencies.percentile(50.0);
    result.otherP99Micros = otherLatencies.percentile(99.0);
    result.otherMaxMicros = otherLatencies.maximum();
    for (LoadClient& client : clients) {
        closeClient(client, 0);
    }
    return true;
}
