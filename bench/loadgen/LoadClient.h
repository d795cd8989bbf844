#pragma once
// One simulated master: a TCP connection (inside TLS in mode tls) or a connected UDP socket
// with at most one request in flight. Owned and driven by LoadGenerator.

#include <cstddef>
#include <cstdint>

#include "bench/loadgen/ReadRequestFraming.h"
#include "bench/loadgen/SocketHandle.h"
#include "bench/loadgen/TlsSession.h"

struct LoadClient {
    enum class State {
        DOWN,           // no socket; reopened when `deadline` passes
        WAITING_REPLY,  // a request is in flight; `deadline` is its time-out (or UDP retry)
        DONE,           // the run's request limit (-n) is reached: nothing more to send
    };

    SocketHandle socket;
    TlsSession tls;  // mode tls: the session over `socket`
    State state = State::DOWN;
    std::int64_t deadline = 0;      // monotonic nanoseconds
    std::int64_t requestStart = 0;  // first send of the request in flight
    // MBAP transaction ids: every attempt of the request in flight lies in
    // [firstTransactionId, lastTransactionId] (UDP retries take fresh ids, so a late reply to
    // an earlier attempt still counts, and one to a finished request is recognised as late).
    std::uint16_t nextTransactionId = 1;
    std::uint16_t firstTransactionId = 0;
    std::uint16_t lastTransactionId = 0;
    std::size_t received = 0;  // stream modes: bytes of the reply gathered so far
    // Requests answered correctly in the measured window, and in the current report slice.
    std::uint64_t measuredReplies = 0;
    std::uint64_t sliceReplies = 0;
    std::uint8_t reply[ReadRequestFraming::MAX_REPLY_SIZE + 1] = {};
};
