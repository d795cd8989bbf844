#include "net/MbusIpServerBase.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

MbusIpServerBase::MbusIpServerBase(std::uint16_t defaultPort) : listenPort(defaultPort) {}

MbusIpServerBase::~MbusIpServerBase() { MbusIpServerBase::closeServer(); }

void MbusIpServerBase::closeServer() { serverSocket.reset(); }

ResultCode MbusIpServerBase::setListenPort(std::uint16_t port) {
    if (isOpen()) return ERR_ILLEGAL_STATE;
    listenPort = port;
    return RESULT_SUCCESS;
}

// First IPv4 address of a host name, in network byte order; false when there is none.
static bool lookUpHostAddress(const char* hostName, in_addr* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

ResultCode MbusIpServerBase::bindLocalAddress(const char* interfaceAddress) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (interfaceAddress != nullptr && interfaceAddress[0] != '\0') {
        local.sin_addr.s_addr = inet_addr(interfaceAddress);
        // Not a dotted address (or the all-ones one, which a lookup still resolves): a host name.
        if (local.sin_addr.s_addr == INADDR_NONE &&
            !lookUpHostAddress(interfaceAddress, &local.sin_addr)) {
            closeServer();
            return ERR_TCPIP_CONNECT;
        }
    }
    local.sin_port = htons(listenPort);
    if (bind(serverSocket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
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
            return ERR_PORT_NOT_AVAILABLE;
    }
}
