#pragma once
// MODBUS/TCP slave: one listening socket and up to 32 master connections, all served from
// one thread with one select() per service cycle. Connections are non-blocking and each
// keeps its own partial request (FrameReassembler), so a master that sends half a request
// and stops, or never reads its replies, cannot hold up the others. Requests for a unit
// id without a data table, invalid headers, dead peers and idle connections are closed.
// MbusRtuOverTcpSlaveProtocol derives from this class and replaces only the framing.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "engine/DeadlineTimer.h"
#include "engine/ResultCode.h"
#include "net/FrameReassembler.h"
#include "net/MbusIpServerBase.h"
#include "net/SocketDescriptor.h"

class MbusTcpSlaveProtocol : public MbusIpServerBase {
  public:
    using CloseCallback = void (*)(const char* masterAddress);

    static constexpr int MAX_CONNECTIONS = 32;
    static constexpr std::uint64_t MAX_IDLE_TIMEOUT_MS = 3600000;

    MbusTcpSlaveProtocol();
    // Closes every connection (without closeCallback) and the listening socket.
    ~MbusTcpSlaveProtocol() override;

    using MbusIpServerBase::startListening;
    [[nodiscard]] ResultCode startListening(const char* interfaceAddress) override;

    // One cycle: waits up to masterTimeout (0: no limit) for input, serves at most one
    // request per connection in slot order, closes idle connections, accepts at most one
    // new connection. Returns 0, or the failure of the wait.
    [[nodiscard]] ResultCode serveOnce() override;

    // Closes every connection without calling closeCallback, then the listening socket.
    void closeServer() override;

    // 0..3600000 ms, 0 = never close for idleness. Only while closed.
    [[nodiscard]] ResultCode setIdleTimeout(std::uint64_t ms);
    // Told about every connection that the server closes while serving. Null removes it.
    void setCloseCallback(CloseCallback callback) { closeCallback = callback; }

    // Connections currently open.
    [[nodiscard]] int getConnectionCount() const;

  protected:
    enum class ReceiveResult {
        DATA,     // bytes were added to the connection's frame buffer
        NOTHING,  // nothing to read after all; try again later
        GONE,     // the peer closed the connection or the receive failed
    };
    enum class SendResult {
        SENT,       // the socket took the whole reply
        NOT_TAKEN,  // it took only part of it, or none because its buffer is full
        FAILED,     // any other failure
    };

    // For a derived framing: every connection starts empty in that framing.
    explicit MbusTcpSlaveProtocol(FrameReassembler::Framing framing);

    // Serves at most one request of connection k. readable: the cycle's select() reported
    // input. Returns false when the connection is to be closed.
    virtual bool serveConnection(int k, bool readable);

    // One non-blocking receive into connection k's frame buffer.
    ReceiveResult receiveInto(int k);
    // One non-blocking send of a whole reply on connection k.
    SendResult sendReply(int k, const std::uint8_t data[], std::size_t length);
    // Bookkeeping after a request reached the request processor: counters, connection
    // idle timer, the slave's activity timer, then requestCallback.
    void finishRequest(int k, std::uint8_t slaveAddress);
    // Master address text of connection k (inet_ntoa's static buffer).
    [[nodiscard]] const char* peerAddressText(int k) const;

    // Partial and pending requests, one per connection slot.
    FrameReassembler connectionFrames[MAX_CONNECTIONS];
    // SO_RCVBUF of every accepted connection.
    int connectionReceiveBufferSize = 4160;

  private:
    static constexpr int LISTEN_BACKLOG = 32;

    void acceptConnection();
    void closeConnection(int k);

    // One request at a time: the MBAP header and PDU, and then the reply built in place.
    std::uint8_t aduBuffer[FrameReassembler::MBAP_MAX_ADU_LENGTH];
    std::int32_t idleTimeout = 0;
    // Parallel per-slot arrays; slot k is free while connections[k] holds no socket. The
    // peer address is kept after a close until the slot is reused.
    SocketDescriptor connections[MAX_CONNECTIONS];
    sockaddr_in peerAddresses[MAX_CONNECTIONS] = {};
    DeadlineTimer idleTimers[MAX_CONNECTIONS];
    CloseCallback closeCallback = nullptr;
};
