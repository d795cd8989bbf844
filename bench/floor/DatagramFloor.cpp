/*
 * Answers each 12-byte MBAP datagram with the canned reply, carrying the request's transaction id,
 * then writes the log text for its sender. The text is cached per sender address, so a run of
 * datagrams from one master builds it only once.
 */
#include "bench/floor/DatagramFloor.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/floor/CannedReplies.h"
#include "bench/floor/FloorSocket.h"

DatagramFloor::DatagramFloor(const FloorOptions& options)
    : kelvroBuffers(options.kelvroBuffers), port(options.port) {}

const std::string& DatagramFloor::logFor(const in_addr& sender) {
    // The empty check forces a build for the first datagram, which could otherwise match the
    // zeroed lastSender.
    if (log.empty() || sender.s_addr != lastSender.s_addr) {
        lastSender = sender;
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender, address, sizeof address);
        log = canned::validatorLine(address) + canned::requestLog();
    }
    return log;
}

int DatagramFloor::run() {
    const int fd = openBoundSocket(SOCK_DGRAM, port);
    if (fd < 0) return 1;
    // FD_SET on a descriptor at or above FD_SETSIZE is undefined, so the loop could not watch it.
    if (fd >= FD_SETSIZE) {
        std::fprintf(stderr, "socket descriptor beyond FD_SETSIZE\n");
        return 1;
    }
    if (kelvroBuffers) {
        const int size = ADU_SIZE;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    std::uint8_t datagram[ADU_SIZE];
    std::uint8_t answer[canned::MBAP_REPLY_SIZE];
    std::memcpy(answer, canned::mbapReply(), canned::MBAP_REPLY_SIZE);
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        const int ready = waitReadable(readable, fd + 1);
        if (ready < 0) return 1;
        if (ready == 0) continue;
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_TRUNC makes recvfrom return the datagram's full length even when it exceeds the
        // 260-byte buffer, so an oversized datagram fails the size check instead of passing
        // truncated.
        const ssize_t got = ::recvfrom(fd, datagram, sizeof datagram, MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (got != static_cast<ssize_t>(canned::MBAP_REQUEST_SIZE)) continue;
        answer[0] = datagram[0];  // the transaction id
        answer[1] = datagram[1];
        ::sendto(fd, answer, sizeof answer, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
        const std::string& text = logFor(sender.sin_addr);
        writeLog(text.data(), text.size());
    }
}
