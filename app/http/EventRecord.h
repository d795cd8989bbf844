#pragma once
// A frame observer's call as StreamTrace records it on the Modbus thread and TraceReplay
// makes it again on the formatter thread: everything the call was given, copied, since the
// endpoint, the bytes and the texts are gone once the call returns. In the ring the record is
// followed by its bytes, then its text, then its second text.

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "engine/FrameObserver.h"

struct EventRecord {
    enum class Call : std::uint8_t {
        FRAME_RECEIVED,
        FRAME_DROPPED,
        REPLY_SENT,
        CONNECTION_OPENED,
        CONNECTION_CLOSED,
        CONNECTIONS_FULL,
        FAULT_INJECTED,
        REPLY_HELD,
        CONNECTION_SECURED,
        REQUEST_REFUSED,
        DATAGRAMS_LOST,
        HANDSHAKE_FAILED,
        UPSTREAM_REQUEST_SENT,
        UPSTREAM_REPLY_RECEIVED,
        UPSTREAM_REPLY_REFUSED,
        UPSTREAM_TIMEOUT,
        UPSTREAM_LINK,
    };
    // What a record keeps of a frame's bytes and of a text: a frame is far shorter, a text
    // is cut there.
    static constexpr std::size_t MAX_BYTES = 2048;
    static constexpr std::size_t MAX_TEXT = 256;

    // When the trace line shows the call happened.
    timespec time{};
    Call call = Call::FRAME_RECEIVED;
    bool hasPeer = false;
    // replySent's sent; for the texts, whether each was given (a null role shows as such).
    bool sent = false;
    bool hasText = false;
    bool hasSecondText = false;
    // The endpoint, its peer address copied (an IPv4 one in the same storage).
    sockaddr_in6 peer{};
    // The serial device's name lives as long as the server: its pointer is enough.
    FrameEndpoint endpoint;
    // The drop or close reason, the delay held, the datagrams lost, the device's reply
    // refusal or its link event.
    std::uint32_t number = 0;
    // The device leg's request ticket, and its reply's latency.
    std::uint64_t ticket = 0;
    std::uint64_t latencyUs = 0;
    FaultAction action;
    std::uint32_t byteCount = 0;
    std::uint32_t textLength = 0;
    std::uint32_t secondTextLength = 0;
};
