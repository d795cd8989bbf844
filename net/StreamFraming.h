#pragma once
// How requests are framed inside a TCP stream. Everything that differs between MODBUS/TCP
// (MBAP) and RTU frames over TCP is stated here, as named choices and two small hooks, so
// that the one connection path of MbusTcpSlaveProtocol serves both alike; it asks the
// reassembler's framing only to name why a frame was refused (a bad MBAP header, or an RTU
// frame too short or too long).

#include <cstddef>
#include <cstdint>

#include "net/FrameReassembler.h"

struct StreamFraming {
    // How the reassembler finds where a frame ends.
    FrameReassembler::Framing reassembly;
    // Where the unit id (slave address) sits in a frame: after the MBAP header, or first.
    std::size_t unitOffset;
    // The frame carries a transaction id for the request context.
    bool hasTransactionId;
    // A request is counted as received as soon as its header is valid (MBAP), or once the
    // frame is complete or refused (RTU, which also counts a receive that loses the
    // connection).
    bool countsAtValidHeader;
    bool countsLostConnection;
    // A send that fails outright closes the connection too (RTU); with MBAP only a reply
    // the socket did not take whole does, as a dead peer shows at the next receive anyway.
    bool closesOnFailedSend;
    // SO_RCVBUF of every accepted connection.
    int receiveBufferSize;
    // The frame's own integrity check: the length of unit id and PDU, or 0 to refuse it.
    std::size_t (*unwrapRequest)(const std::uint8_t frame[], std::size_t length);
    // Frames a reply of replyLength bytes (unit id and PDU) that lies at unitOffset, over
    // the request's frame; returns the length of the frame to send.
    std::size_t (*wrapReply)(std::uint8_t frame[], std::size_t replyLength);

    static const StreamFraming MBAP;
    static const StreamFraming RTU;
};
