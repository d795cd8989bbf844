/*
 * Carries out the start-up steps a derived IP server runs in order: chooseLocalAddress, then
 * createServerSocket, then bindLocalAddress. Each of these three steps closes the server when it
 * fails, so a failed start leaves no socket open. The only shared state is serverSocket, whose
 * validity is what isOpen reports. listenPort can change only while that socket is closed.
 * getBoundPort reads the port back from the open socket.
 */
#include "net/MbusIpServerBase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

MbusIpServerBase::MbusIpServerBase(std::uint16_t defaultPort) : listenPort(defaultPort) {}

// The qualified call runs the base closeServer directly, so destruction closes only the socket
// this class owns.
MbusIpServerBase::~MbusIpServerBase() { MbusIpServerBase::closeServer(); }

void MbusIpServerBase::closeServer() { serverSocket.reset(); }

ResultCode MbusIpServerBase::setListenPort(std::uint16_t port) {
    if (isOpen()) return ERR_ILLEGAL_STATE;
    listenPort = port;
    return RESULT_SUCCESS;
}

std::uint16_t MbusIpServerBase::getBoundPort() const {
    IpSocketAddress local{};
    socklen_t length = sizeof local;
    if (!isOpen() || getsockname(serverSocket.get(), &local.any, &length) != 0) return 0;
    // The family decides which port field is valid; ntohs turns network byte order into a host
    // value, e.g. 502.
    return ntohs(local.any.sa_family == AF_INET6 ? local.v6.sin6_port : local.v4.sin_port);
}

ResultCode MbusIpServerBase::chooseLocalAddress(const char* interfaceAddress,
                                                IpSocketAddress& local) {
    local = IpSocketAddress{};
    // The default is the IPv4 wildcard, so no IPv6 master can reach it.
    if (interfaceAddress == nullptr || interfaceAddress[0] == '\0') {
        local.v4.sin_family = AF_INET;
        local.v4.sin_addr.s_addr = htonl(INADDR_ANY);
        local.v4.sin_port = htons(listenPort);
        return RESULT_SUCCESS;
    }
    if (resolveHostAddress(interfaceAddress, listenPort, local) != 0) {
        // Closing here is harmless, since no socket exists yet.
        closeServer();
        return ERR_TCPIP_CONNECT;
    }
    return RESULT_SUCCESS;
}

ResultCode MbusIpServerBase::createServerSocket(const IpSocketAddress& local, int type,
                                                int protocol) {
    serverSocket.reset(socket(local.any.sa_family, type, protocol));
    if (!serverSocket.isValid()) {
        closeServer();
        return ERR_OPEN;
    }
    if (local.any.sa_family == AF_INET6) {
        const int off = 0;
        if (setsockopt(serverSocket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            closeServer();
            return ERR_OPEN;
        }
    }
    return RESULT_SUCCESS;
}

ResultCode MbusIpServerBase::bindLocalAddress(const IpSocketAddress& local) {
    if (bind(serverSocket.get(), &local.any, ipSocketAddressLength(local)) != 0) {
        const int bindErrno = errno;  // closing may overwrite it
        closeServer();
        return bindErrorToResult(bindErrno);
    }
    return RESULT_SUCCESS;
}

ResultCode MbusIpServerBase::bindErrorToResult(int bindErrno) {
    switch (bindErrno) {
        case EADDRINUSE:
            return ERR_PORT_ALREADY_BOUND;
        case EACCES:
        case ENOTCONN:
            return ERR_PORT_NO_ACCESS;
        default:
            // For example, EADDRNOTAVAIL ends up here.
            return ERR_PORT_NOT_AVAILABLE;
    }
}
