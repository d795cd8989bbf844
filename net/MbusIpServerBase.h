#pragma once
// Common base of the IP slaves (MODBUS/TCP, RTU over TCP, MODBUS UDP): the local port,
// the one socket the server owns while open (listening or datagram socket), the two
// application callbacks that receive the master's IPv4 address, the choice of the local
// address and the mapping of a failed bind. Concrete classes create and configure the
// socket and run the service cycle. IPv4 only.
//
// Master address text: the peer's address in dotted-decimal form, as inet_ntoa() makes it.
// It lives in that conversion's static buffer, which the next conversion overwrites; a
// callback that needs it later must copy it.

#include <cstdint>

#include "engine/MbusSlaveServer.h"
#include "engine/ResultCode.h"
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
    // interfaceAddress: null or empty for every interface, else a dotted IPv4 address or a
    // host name. To be called on a closed server; any failure leaves it closed.
    [[nodiscard]] virtual ResultCode startListening(const char* interfaceAddress) = 0;

    // Any port, 0 included; takes effect at the next startListening. ERR_ILLEGAL_STATE while open.
    [[nodiscard]] ResultCode setListenPort(std::uint16_t port);
    [[nodiscard]] std::uint16_t getListenPort() const { return listenPort; }

    // Null removes the callback. Allowed at any time.
    void setMasterValidator(MasterValidator validator) { masterValidator = validator; }
    void setRequestCallback(RequestCallback callback) { requestCallback = callback; }

  protected:
    explicit MbusIpServerBase(std::uint16_t defaultPort = DEFAULT_LISTEN_PORT);

    // Binds serverSocket to listenPort on the chosen local address. On failure the server
    // is closed (through the object's closeServer) and the reason is returned:
    // ERR_TCPIP_CONNECT for an address that cannot be resolved, else the bind error mapped
    // by bindErrorToResult.
    [[nodiscard]] ResultCode bindLocalAddress(const char* interfaceAddress);

    // EADDRINUSE: ERR_PORT_ALREADY_BOUND; EACCES, ENOTCONN: ERR_PORT_NO_ACCESS; anything
    // else: ERR_PORT_NOT_AVAILABLE.
    [[nodiscard]] static ResultCode bindErrorToResult(int bindErrno);

    std::uint16_t listenPort = DEFAULT_LISTEN_PORT;
    SocketDescriptor serverSocket;
    MasterValidator masterValidator = nullptr;
    RequestCallback requestCallback = nullptr;
};
