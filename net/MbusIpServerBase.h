#pragma once
// Common base of the IP slaves (MODBUS/TCP, RTU over TCP, MODBUS UDP): the local port,
// the one socket the server owns while open (listening or datagram socket), the two
// application callbacks that receive the master's IP address, the choice of the local
// address (IPv4 or IPv6) and the mapping of a failed bind. Concrete classes configure the
// socket and run the service cycle.
//
// Master address text: the peer's address in its usual text form, dotted decimal for
// IPv4 (also for an IPv4 master on a dual-stack socket), RFC 5952 for IPv6. It lives in
// the server, which overwrites it for a later master; a callback that needs it later must
// copy it.

#include <cstdint>

#include "engine/MbusSlaveServer.h"
#include "engine/ResultCode.h"
#include "net/IpAddress.h"
#include "net/SocketDescriptor.h"

class MbusIpServerBase : public MbusSlaveServer {
  public:
    // Non-zero accepts the master, 0 rejects it.
    using MasterValidator = int (*)(const char* masterAddress);
    using RequestCallback = void (*)(const char* masterAddress);

    static constexpr std::uint16_t DEFAULT_LISTEN_PORT = 502;

    // Closes the socket (derived classes close their connections in their own destructors).
    ~MbusIpServerBase() override;

    // Closes the server's socket; harmless on a closed server.
    void closeServer() override;
    [[nodiscard]] bool isOpen() const override { return serverSocket.isValid(); }

    // Listens on every local interface.
    [[nodiscard]] virtual ResultCode startListening() { return startListening(nullptr); }
    // interfaceAddress: null or empty for every IPv4 interface, else an IPv4 or IPv6
    // address or a host name (its first address); "::" takes IPv4 and IPv6 masters. To be
    // called on a closed server; any failure leaves it closed.
    [[nodiscard]] virtual ResultCode startListening(const char* interfaceAddress) = 0;

    // Any port, 0 included; takes effect at the next startListening. ERR_ILLEGAL_STATE while open.
    [[nodiscard]] ResultCode setListenPort(std::uint16_t port);
    [[nodiscard]] std::uint16_t getListenPort() const { return listenPort; }
    // The port the open socket is bound to: the kernel's choice when the listen port was 0.
    // 0 on a closed server.
    [[nodiscard]] std::uint16_t getBoundPort() const;

    // Null removes the callback. Allowed at any time.
    void setMasterValidator(MasterValidator validator) { masterValidator = validator; }
    void setRequestCallback(RequestCallback callback) { requestCallback = callback; }

  protected:
    explicit MbusIpServerBase(std::uint16_t defaultPort = DEFAULT_LISTEN_PORT);

    // The local address with listenPort: every IPv4 interface for a null or empty text,
    // else resolveHostAddress's choice. ERR_TCPIP_CONNECT, server closed, for a text that
    // does not resolve.
    [[nodiscard]] ResultCode chooseLocalAddress(const char* interfaceAddress,
                                                IpSocketAddress& local);
    // Creates serverSocket in the local address's family. An IPv6 socket takes IPv4
    // masters too (IPV6_V6ONLY off, whatever the system default), so that "::" listens on
    // both. ERR_OPEN, server closed, on failure.
    [[nodiscard]] ResultCode createServerSocket(const IpSocketAddress& local, int type,
                                                int protocol);
    // Binds serverSocket to the local address. On failure the server is closed (through
    // the object's closeServer) and the bind error mapped by bindErrorToResult is returned.
    [[nodiscard]] ResultCode bindLocalAddress(const IpSocketAddress& local);

    // EADDRINUSE: ERR_PORT_ALREADY_BOUND; EACCES, ENOTCONN: ERR_PORT_NO_ACCESS; anything
    // else: ERR_PORT_NOT_AVAILABLE.
    [[nodiscard]] static ResultCode bindErrorToResult(int bindErrno);

    std::uint16_t listenPort = DEFAULT_LISTEN_PORT;
    SocketDescriptor serverSocket;
    MasterValidator masterValidator = nullptr;
    RequestCallback requestCallback = nullptr;
};
