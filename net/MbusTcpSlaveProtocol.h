#pragma once
// MODBUS/TCP slave: one listening socket and up to 32 master connections, all served from
// one thread with one select() per service cycle. Connections are non-blocking and each
// keeps its own partial request (FrameReassembler), so a master that sends half a request
// and stops, or never reads its replies, cannot hold up the others. Requests for a unit
// id without a data table (unless gateway exceptions answer them), invalid headers, dead
// peers and idle connections are closed.
// The framing is a StreamFraming: MBAP here, RTU frames for MbusRtuOverTcpSlaveProtocol,
// which derives from this class and changes nothing else. A ConnectionLayer, when one is
// installed, carries each connection's bytes (TLS for MODBUS/TCP Security): a connection
// then first completes its handshake, inside the same select(), within HANDSHAKE_TIMEOUT_MS.
// A request for a unit that a pass-through takes waits on its connection for the device's
// reply (the other connections are served meanwhile) and then goes out as a served one.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "engine/DeadlineTimer.h"
#include "engine/ResultCode.h"
#include "net/ConnectionLayer.h"
#include "net/FrameReassembler.h"
#include "net/HeldReply.h"
#include "net/IpAddress.h"
#include "net/MbapHeader.h"
#include "net/MbusIpServerBase.h"
#include "net/SocketDescriptor.h"
#include "net/StreamFraming.h"

class MbusTcpSlaveProtocol : public MbusIpServerBase, private PassedReplies {
  public:
    using CloseCallback = void (*)(const char* masterAddress);
    // Told why the connection layer refused a master during its handshake, or that the
    // handshake did not complete in time.
    using HandshakeFailureCallback = void (*)(const char* masterAddress, const char* reason);

    static constexpr int MAX_CONNECTIONS = 32;
    static constexpr std::uint64_t MAX_IDLE_TIMEOUT_MS = 3600000;
    // A handshake that has not completed by then is given up: a stalled or hostile master
    // must not keep its slot.
    static constexpr std::uint64_t HANDSHAKE_TIMEOUT_MS = 10000;

    MbusTcpSlaveProtocol();
    // Closes every connection (without closeCallback) and the listening socket.
    ~MbusTcpSlaveProtocol() override;

    using MbusIpServerBase::startListening;
    [[nodiscard]] ResultCode startListening(const char* interfaceAddress) override;

    // One cycle: waits up to masterTimeout (0: no limit) for input, serves at most one
    // request per connection in slot order, closes idle connections (also while it waits:
    // a connection goes within moments of its idle deadline), accepts at most one new
    // connection. Returns 0, or the failure of the wait.
    [[nodiscard]] ResultCode serveOnce() override;

    // Closes every connection without calling closeCallback, then the listening socket.
    void closeServer() override;

    // 0..3600000 ms, 0 = never close for idleness. Only while closed.
    [[nodiscard]] ResultCode setIdleTimeout(std::uint64_t ms);
    // Told about every connection that the server closes while serving. Null removes it.
    void setCloseCallback(CloseCallback callback) { closeCallback = callback; }

    // Null (the default): plain recv and send. Only while closed; not owned, and must
    // outlive the server.
    [[nodiscard]] ResultCode setConnectionLayer(ConnectionLayer* connectionLayer);
    void setHandshakeFailureCallback(HandshakeFailureCallback callback) {
        handshakeFailureCallback = callback;
    }

    // Connections currently open.
    [[nodiscard]] int getConnectionCount() const { return connectionCount; }

  protected:
    // For RTU over TCP: another framing, transport kind and default port.
    MbusTcpSlaveProtocol(const StreamFraming& framing, std::int32_t transportKind,
                         std::uint16_t defaultPort);

  private:
    static constexpr int LISTEN_BACKLOG = 32;

    enum class ReceiveResult {
        DATA,     // bytes were added to the connection's frame buffer
        NOTHING,  // nothing to read after all; try again later
        CLOSED,   // the peer closed the connection
        FAILED,   // the receive failed (a reset, for one)
    };
    enum class SendResult {
        SENT,       // the socket took the whole reply
        NOT_TAKEN,  // it took only part of it, or none because its buffer is full
        FAILED,     // any other failure
    };

    // serveOnce after its prologue; passing: a pass-through is installed.
    template <bool passing>
    [[nodiscard]] ResultCode serveCycle();
    // The frame path of one connection, the same for every framing. Serves at most one
    // request of connection k (readable: the cycle's select() reported input; now: the
    // cycle's clock reading after the wait) and returns false, after reporting why, when
    // the connection is to be closed.
    bool serveConnection(int k, bool readable, const timespec& now);
    // One non-blocking receive into connection k's frame buffer.
    ReceiveResult receiveInto(int k);
    // One non-blocking send of a whole reply on connection k.
    SendResult sendReply(int k, const std::uint8_t data[], std::size_t length);
    // After a request reached the request processor: counters and timers, then requestCallback.
    void finishRequest(int k, std::uint8_t slaveAddress, const timespec& now);
    // A frame of connection k that gets no reply; the connection is closed after it.
    void dropFrame(int k, DropReason reason, const std::uint8_t bytes[], std::size_t length);
    // Master address text of connection k, made once at accept: a request must not pay for
    // converting it again.
    [[nodiscard]] const char* peerAddressText(int k) const { return connections[k].peerText; }
    [[nodiscard]] FrameEndpoint connectionEndpoint(int k) const;

    // The rest of serveConnection for a request under a connection layer's roles or the
    // fault injector's answer.
    bool serveUnderRules(int k, std::uint8_t unitId, std::uint8_t request[], int requestSize,
                         const timespec& now);
    // The end of every answered request of connection k: the reply of replyLength bytes
    // (unit id and PDU, at framing.unitOffset in frameBuffer) wrapped and sent as action
    // shapes it, or the connection closed instead. False when the connection is gone.
    bool sendShaped(int k, int replyLength, const FaultAction& action, const timespec& now);
    // The request of connection k went to the pass-through: keeps what its reply needs.
    void keepPassed(int k, std::uint8_t unitId, const FaultAction& action);
    // A passed request's reply: finished and sent on its connection, unless that is gone.
    void passedReply(std::uint64_t ticket, const std::uint8_t reply[], std::size_t length) override;
    // The ticket of connection k's passed request, and back: -1 for a ticket whose
    // connection no longer waits (closed, its slot perhaps reused).
    [[nodiscard]] std::uint64_t passTicket(int k) const;
    [[nodiscard]] int passingSlot(std::uint64_t ticket) const;
    // Sends a reply frame now; false, after closing the connection, when it did not go.
    bool sendWhole(int k, const std::uint8_t bytes[], std::size_t length);
    // A reply that the fault injector delays, cuts, splits or prefixes with junk: kept in
    // connection k's held reply and sent when due (at once without a delay).
    bool holdReply(int k, const std::uint8_t frame[], std::size_t length, const FaultAction& action,
                   const timespec& now);
    bool sendHeldPiece(int k, const timespec& now);

    // Idle time of connection k counts afresh from now.
    void restartIdleTime(int k, const timespec& now) {
        connections[k].idleTimer.armFrom(now, static_cast<std::uint64_t>(idleTimeout));
    }

    // One handshake step of connection k when its socket is ready (or its time is up);
    // closes the connection when the handshake fails or times out.
    void continueHandshake(int k, bool ready, const timespec& now);
    // The connection layer refused the request of connection k.
    [[nodiscard]] bool refusedByLayer(int k, std::uint8_t unitId, const std::uint8_t request[],
                                      std::size_t length) const;

    void acceptConnection(const timespec& now);
    void closeConnection(int k, CloseReason reason);

    // One connection slot, free while its socket holds no descriptor.
    struct Connection {
        SocketDescriptor socket;
        // The connection's partial request.
        FrameReassembler frames;
        // Kept after a close until the slot is reused: the close is reported with it.
        IpSocketAddress peer = {};
        char peerText[IP_ADDRESS_TEXT_SIZE] = {};
        DeadlineTimer idleTimer;
        // DONE for a connection that carries requests (and always without a layer).
        ConnectionLayer::Handshake handshake = ConnectionLayer::Handshake::DONE;
        DeadlineTimer handshakeDeadline;
        // A reply waiting for its time: a delay, or the second piece of a split reply.
        // While one is held the connection is neither read nor timed for idleness.
        HeldReply heldReply;
        // A request with the pass-through: its fault answer and what wraps its reply (the
        // MBAP header, unit id). While one waits the connection is neither read nor timed
        // for idleness: the pass-through answers within its own time-out.
        bool passPending = false;
        FaultAction passFault;
        std::uint8_t passHeader[MbapHeader::LENGTH] = {};
        std::uint8_t passUnit = 0;
        // Counts the slot's connections, so that a reply for an earlier one is never
        // delivered to a later master.
        std::uint32_t generation = 0;
    };

    // Empties slot k: the one place where a connection's state is let go (the peer address
    // stays). Counting and reporting the close are the caller's.
    void releaseSlot(int k);
    // What the open connection c waits for besides input: its handshake's limit, its held
    // reply, or its idle deadline (checkIdle); null for nothing.
    [[nodiscard]] static const DeadlineTimer* slotDeadline(const Connection& c, bool checkIdle);

    const StreamFraming& framing;
    // One request at a time, whatever the framing, and then the reply built in place.
    std::uint8_t frameBuffer[FrameReassembler::CAPACITY];
    std::int32_t idleTimeout = 0;
    Connection connections[MAX_CONNECTIONS];
    CloseCallback closeCallback = nullptr;
    ConnectionLayer* layer = nullptr;
    // The clock reading of the wait after which the pass-through hands replies back.
    timespec passTime{};
    // Requests handed to the pass-through since the last wait: a wait that saw only those
    // goes on, so that a passed request ends the cycle that answers it, not two.
    int passedSinceWait = 0;
    // A fault injector, a connection layer, a service lock or a pass-through was set when
    // the server opened:
    // requests go the way of serveUnderRules. One flag keeps the short path as short.
    bool servesUnderRules = false;
    HandshakeFailureCallback handshakeFailureCallback = nullptr;
    // Slots in use, and one past the highest of them: a cycle looks at no slot beyond it.
    int connectionCount = 0;
    int slotsEnd = 0;
    // The end of the current cycle's wait: masterTimeout after its start.
    DeadlineTimer cycleEnd;
    // Set when accepting failed for lack of resources; see ACCEPT_BACKOFF_MS.
    bool acceptPaused = false;
    DeadlineTimer acceptResume;
};
