/*
 * Relays MBAP requests from up to 32 masters over one device connection and routes replies back by
 * order alone. Each complete 12-byte request queues its master's slot, and each complete 29-byte
 * reply goes to the slot at the queue's head. The matching holds only while every request and
 * reply has the canned size.
 */
#include "bench/floor/RelayFloor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/floor/CannedReplies.h"
#include "bench/floor/FloorSocket.h"

RelayFloor::RelayFloor(const FloorOptions& options)
    : port(options.port), devicePort(options.devicePort) {
    masters.fill(-1);
}

int RelayFloor::run() {
    device = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in deviceAddress{};
    deviceAddress.sin_family = AF_INET;
    deviceAddress.sin_port = htons(devicePort);
    deviceAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (device < 0 || ::connect(device, reinterpret_cast<const sockaddr*>(&deviceAddress),
                                sizeof deviceAddress) != 0) {
        std::perror("connect to the device");
        return 1;
    }
    const int on = 1;
    ::setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    listener = openListener(port, MAX_CONNECTIONS);
    if (listener < 0) return 1;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        FD_SET(device, &readable);
        int highest = std::max(listener, device);
        for (const int fd : masters) {
            if (fd < 0) continue;
            FD_SET(fd, &readable);
            highest = std::max(highest, fd);
        }
        const int ready = waitReadable(readable, highest + 1);
        if (ready < 0) return 1;
        if (ready == 0) continue;
        if (FD_ISSET(device, &readable)) fromDevice();
        for (int k = 0; k < MAX_CONNECTIONS; ++k) {
            if (masters[k] >= 0 && FD_ISSET(masters[k], &readable)) fromMaster(k);
        }
        if (FD_ISSET(listener, &readable)) accept();
    }
}

void RelayFloor::accept() {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) return;
    // A slot of -1 is free. Past 32 masters, or with a descriptor that select could not watch, the
    // connection is closed at once.
    const auto free = std::find(masters.begin(), masters.end(), -1);
    if (fd >= FD_SETSIZE || free == masters.end()) {
        ::close(fd);
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    *free = fd;
}

void RelayFloor::fromMaster(int k) {
    std::uint8_t bytes[BUFFER_SIZE];
    const ssize_t got = ::recv(masters[k], bytes, sizeof bytes, 0);
    // No data yet is not an end; zero bytes or any other error closes the master and frees its
    // slot.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        ::close(masters[k]);
        masters[k] = -1;
        return;
    }
    ::send(device, bytes, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    requestBytes += static_cast<std::size_t>(got);
    // Each whole 12 bytes, counted over all masters, enqueues the master of the current read. When
    // 128 requests already wait, that slot is not queued, but its bytes are still consumed.
    for (; requestBytes >= canned::MBAP_REQUEST_SIZE; requestBytes -= canned::MBAP_REQUEST_SIZE) {
        if (waitingCount == MAX_WAITING) continue;
        waiting[(firstWaiting + waitingCount++) % MAX_WAITING] = k;
    }
}

void RelayFloor::fromDevice() {
    const ssize_t got = ::recv(device, reply.data() + replyHeld, reply.size() - replyHeld, 0);
    if (got <= 0) return;
    replyHeld += static_cast<std::size_t>(got);
    std::size_t offset = 0;
    for (; replyHeld - offset >= canned::MBAP_REPLY_SIZE && waitingCount > 0;
         offset += canned::MBAP_REPLY_SIZE) {
        const int k = waiting[firstWaiting];
        firstWaiting = (firstWaiting + 1) % MAX_WAITING;
        --waitingCount;
        // A slot marked -1 still takes its reply off the buffer, which keeps later replies in step
        // with the queue; the dot is written either way.
        if (masters[k] >= 0)
            ::send(masters[k], reply.data() + offset, canned::MBAP_REPLY_SIZE, MSG_NOSIGNAL);
        writeLog(".", 1);
    }
    replyHeld -= offset;
    // Leftover bytes of a partial reply move to the buffer's front so the next recv appends to
    // them.
    if (offset != 0 && replyHeld != 0) std::memmove(reply.data(), reply.data() + offset, replyHeld);
}
