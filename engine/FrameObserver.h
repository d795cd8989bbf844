#pragma once
// The road of a frame through a transport, as named points that an observer can watch:
// bytes received, a complete frame, a frame dropped and why, a reply sent, a connection
// opened or closed and why, and the moment before the transport waits for input. Each
// transport family reports each event where it happens (a drop has a call at every check
// that can refuse a frame); with no observer installed a point costs a null test. The
// observer runs inside serveOnce(), on the service thread, and must not call back into the
// server.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "engine/FaultInjector.h"

// Why a frame got no reply (or a datagram, or a serial frame, was ignored).
enum class DropReason {
    MBAP_HEADER_INVALID,       // protocol id not 0, or length field outside 1..254
    DATAGRAM_LENGTH_MISMATCH,  // a datagram's size does not match its MBAP length field
    FRAME_TOO_SHORT,           // fewer bytes than the smallest frame, or cut off
    FRAME_TOO_LONG,            // more bytes than the largest frame
    FRAME_CUT_BY_GAP,          // an RTU frame ended by silence before its announced length
    CHECKSUM_MISMATCH,         // wrong CRC (RTU) or LRC (ASCII)
    INVALID_CHARACTER,         // a character outside the ASCII framing's alphabet
    UNIT_NOT_SERVED,           // no data table for the slave address or unit id
    MASTER_REJECTED,           // the master validator refused the sender
    BROADCAST,                 // a serial broadcast: carried out, never answered
    HOLD_QUEUE_FULL,           // every slot for a held UDP reply is taken
};

// Why the server closed a connection.
enum class CloseReason {
    PEER_CLOSED,        // the master closed its end
    RECEIVE_FAILED,     // a reset or another receive error
    FRAME_REFUSED,      // a frame that cannot be served leaves the stream untrustworthy
    REPLY_NOT_TAKEN,    // the socket did not take the whole reply
    IDLE_TIMEOUT,       // nothing for longer than the idle time-out
    MASTER_REJECTED,    // the master validator refused the peer at accept
    DESCRIPTOR_LIMIT,   // its descriptor is beyond what the wait for input can watch
    FAULT_INJECTED,     // a --fault rule closes it instead of replying
    HANDSHAKE_FAILED,   // the connection layer refused the peer during its handshake
    HANDSHAKE_TIMEOUT,  // the handshake did not complete in time
};

// Where a frame came from, and what the transport saw around it: an IP peer (with its
// connection slot, -1 for a datagram) or the serial device the server was opened on.
struct FrameEndpoint {
    const sockaddr* peer = nullptr;
    int slot = -1;
    const char* device = nullptr;
    // Serial RTU: the silence on the line before this frame or reply, and the silence
    // that ends a frame; -1 where not measured.
    std::int64_t silenceUs = -1;
    std::int64_t frameTimeoutUs = -1;
    // Serial ASCII: characters skipped before the frame's ':'.
    std::size_t skippedBytes = 0;
    // A datagram's real size, where it was larger than the bytes reported with it.
    std::size_t wireLength = 0;
    // The bytes reported are the slave address and PDU alone, without header or check.
    bool unframed = false;
};

class FrameObserver {
  public:
    virtual ~FrameObserver() = default;
    // Bytes as one receive call delivered them, before any framing.
    virtual void bytesReceived(const FrameEndpoint& from, const std::uint8_t bytes[],
                               std::size_t length) = 0;
    // A complete frame as it was on the wire (header or check sum included; ASCII: the
    // characters between ':' and the line end).
    virtual void frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                               std::size_t length) = 0;
    // A frame, or what arrived of one, that gets no reply. INVALID_CHARACTER reports the
    // characters so far followed by the offending one.
    virtual void frameDropped(const FrameEndpoint& from, DropReason reason,
                              const std::uint8_t bytes[], std::size_t length) = 0;
    // A reply as handed to the socket or line; sent is false when it did not leave whole.
    virtual void replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                           bool sent) = 0;
    virtual void connectionOpened(const FrameEndpoint& peer) = 0;
    virtual void connectionClosed(const FrameEndpoint& peer, CloseReason reason) = 0;
    // Every connection slot is taken: new masters wait in the listen backlog.
    virtual void connectionsFull() = 0;
    // A fault injected into the request or reply of from (see FaultInjector).
    virtual void faultInjected(const FrameEndpoint& from, const FaultAction& action) = 0;
    // A reply held back for delayMs before it leaves.
    virtual void replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) = 0;
    // The transport is about to wait for input: whatever is pending should be written now.
    virtual void beforeWait() = 0;
    // A connection layer (TLS) completed the handshake of peer: who the peer proved to be,
    // and its role (null for none). Observers of plain transports need not care.
    virtual void connectionSecured(const FrameEndpoint& peer, const char* subject,
                                   const char* role) {
        (void)peer;
        (void)subject;
        (void)role;
    }
    // The connection layer refused a request of from: its role (null for none) may not do
    // it. The request is not carried out; its reply, exception 01, follows.
    virtual void requestRefused(const FrameEndpoint& from, const char* role) {
        (void)from;
        (void)role;
    }
    // Datagrams that the kernel dropped since the last report because the socket's receive
    // buffer was full: count of them, learned with the next datagram that did arrive. No
    // DropReason: the datagrams never reached the transport.
    virtual void datagramsLost(std::uint32_t count) { (void)count; }
    // Why the handshake of peer failed; connectionClosed with HANDSHAKE_FAILED follows.
    virtual void handshakeFailed(const FrameEndpoint& peer, const char* reason) {
        (void)peer;
        (void)reason;
    }
};
