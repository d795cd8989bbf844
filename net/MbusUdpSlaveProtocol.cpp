#include "net/MbusUdpSlaveProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>

#include "engine/MbusProtocol.h"

static constexpr std::size_t MBAP_HEADER_LENGTH = 6;
// Smallest datagram that still carries a unit id.
static constexpr std::size_t MIN_ADU_LENGTH = MBAP_HEADER_LENGTH + 1;

MbusUdpSlaveProtocol::MbusUdpSlaveProtocol() { requestContext.transportKind = TRANSPORT_UDP; }

ResultCode MbusUdpSlaveProtocol::startListening(const char* interfaceAddress) {
    serverSocket.reset(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!serverSocket.isValid()) {
        closeServer();
        return ERR_OPEN;
    }
    const int reuse = 1;
    setsockopt(serverSocket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const ResultCode bound = bindLocalAddress(interfaceAddress);
    if (bound != RESULT_SUCCESS) return bound;
    int nonBlocking = 1;
    if (ioctl(serverSocket.get(), FIONBIO, &nonBlocking) != 0) {
        closeServer();
        return ERR_OPEN;
    }
    // Room for one maximum-size ADU each way.
    const int bufferSize = static_cast<int>(MAX_ADU_LENGTH);
    setsockopt(serverSocket.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    setsockopt(serverSocket.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    return RESULT_SUCCESS;
}

ResultCode MbusUdpSlaveProtocol::serveOnce() {
    const ResultCode prologue = beginServeCycle();
    if (prologue != RESULT_SUCCESS) return prologue;

    const int fd = serverSocket.get();
    if (fd >= FD_SETSIZE) return ERR_FILEDES_EXCEEDED;
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(fd, &readSet);
    timeval timeout{};
    timeval* waitLimit = nullptr;
    if (masterTimeout != 0) {
        timeout.tv_sec = static_cast<time_t>(masterTimeout / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((masterTimeout % 1000) * 1000);
        waitLimit = &timeout;
    }
    const int ready = select(fd + 1, &readSet, nullptr, nullptr, waitLimit);
    if (ready < 0) {
        // Stopping and continuing the process (Ctrl-Z, fg) interrupts the wait without any fault.
        return errno == EINTR ? RESULT_SUCCESS : ERR_IO;
    }
    if (ready == 0) return RESULT_SUCCESS;

    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC: the result is the datagram's real size even when it did not fit, so that an
    // oversized datagram fails the length check instead of being served cut short.
    const ssize_t received = recvfrom(fd, aduBuffer, sizeof aduBuffer, MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) return RESULT_SUCCESS;
    serveDatagram(static_cast<std::size_t>(received), sender);
    return RESULT_SUCCESS;
}

void MbusUdpSlaveProtocol::serveDatagram(std::size_t n, const sockaddr_in& sender) {
    if (n < MIN_ADU_LENGTH || n > MAX_ADU_LENGTH) return;
    const std::uint16_t lengthField = getBe16(aduBuffer + 4);
    if (lengthField + MBAP_HEADER_LENGTH != n || getBe16(aduBuffer + 2) != 0) return;
    if (masterValidator != nullptr && masterValidator(inet_ntoa(sender.sin_addr)) == 0) return;

    ++receivedRequestCount;
    const std::uint8_t unitId = aduBuffer[MBAP_HEADER_LENGTH];
    if (dataTables[unitId] == nullptr) return;
    requestContext.slaveAddress = unitId;
    requestContext.transactionId = getBe16(aduBuffer);
    requestContext.masterAddress = inet_ntoa(sender.sin_addr);
    const int replyLength = processRequest(aduBuffer + MBAP_HEADER_LENGTH, lengthField);
    if (replyLength > 0) {
        // Transaction id and unit id stay as received.
        putBe16(aduBuffer + 2, 0);
        putBe16(aduBuffer + 4, static_cast<std::uint16_t>(replyLength));
        sendReply(aduBuffer, MBAP_HEADER_LENGTH + static_cast<std::size_t>(replyLength), sender);
    }
    ++servedRequestCount;
    slaveActivityTimers[unitId].arm(masterTimeout);
    if (requestCallback != nullptr) requestCallback(inet_ntoa(sender.sin_addr));
}

void MbusUdpSlaveProtocol::sendReply(const std::uint8_t adu[], std::size_t length,
                                     const sockaddr_in& sender) {
    // A lost reply is the master's to repeat, as any lost datagram.
    sendto(serverSocket.get(), adu, length, MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
}
