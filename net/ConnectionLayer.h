#pragma once
// What sits between a stream connection's socket and its bytes: nothing for MODBUS/TCP and
// RTU over TCP (plain recv and send), a TLS session for MODBUS/TCP Security. Installed on
// MbusTcpSlaveProtocol, which keeps its one connection path and asks the layer, slot by
// slot, to set a connection up, complete its handshake, move its bytes and judge its
// requests. Every call is non-blocking and is made on the service thread.
//
// Contract of receive and send: as recv and send on a non-blocking socket. > 0: bytes
// moved; 0 (receive only): the peer closed; -1 with errno EAGAIN: nothing can move now (the
// socket has no input, is full, or the layer needs the other direction first); -1 with any
// other errno: the connection has failed.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class ConnectionLayer {
  public:
    enum class Handshake {
        DONE,        // the connection may carry requests
        WANT_READ,   // call again once the socket is readable
        WANT_WRITE,  // call again once the socket is writable
        FAILED,      // refused or broken: failureText says why; close the connection
    };

    virtual ~ConnectionLayer() = default;

    // A connection accepted into slot (its non-blocking socket fd, which the server keeps
    // owning). false: it cannot be set up (no memory); close it.
    [[nodiscard]] virtual bool begin(int slot, int fd) = 0;
    // One step of the handshake; repeated until DONE or FAILED.
    [[nodiscard]] virtual Handshake handshake(int slot) = 0;
    // Why the last handshake step of slot failed, for people.
    [[nodiscard]] virtual const char* failureText(int slot) const = 0;
    // After DONE: the peer's identity as the handshake proved it ("" for none), and its
    // role (null for none).
    [[nodiscard]] virtual const char* peerSubject(int slot) const = 0;
    [[nodiscard]] virtual const char* peerRole(int slot) const = 0;

    [[nodiscard]] virtual ssize_t receive(int slot, std::uint8_t buffer[], std::size_t length) = 0;
    [[nodiscard]] virtual ssize_t send(int slot, const std::uint8_t bytes[],
                                       std::size_t length) = 0;
    // Bytes the layer holds already: slot must be read now, whatever its socket says.
    [[nodiscard]] virtual bool hasPending(int slot) const = 0;
    // Whether the peer of slot may have this request (unit id, then the PDU) carried out.
    [[nodiscard]] virtual bool allows(int slot, std::uint8_t unitId, const std::uint8_t pdu[],
                                      std::size_t length) const = 0;
    // The connection of slot is being closed; release what begin took.
    virtual void end(int slot) = 0;
};
