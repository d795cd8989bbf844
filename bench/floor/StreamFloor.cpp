/*
 * Answers a stream transport from one thread. run rebuilds a select read set on each pass from the
 * occupied connection slots, and adds the listener only while a slot is free. It then gives each
 * readable connection to serve and the listener to accept. serve appends received bytes to the
 * connection's buffer, answers each whole fixed-size request through reply, and keeps any
 * incomplete tail at the buffer's front. accept and close maintain connectionCount and slotsEnd,
 * which bound the accept check and every slot scan.
 */
#include "bench/floor/StreamFloor.h"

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
#include <string>

#include "bench/floor/CannedReplies.h"
#include "bench/floor/FloorSocket.h"

// kelvro's receive buffer sizes per connection, as it sets them.
static constexpr int KELVRO_MBAP_RCVBUF = 4160;
static constexpr int KELVRO_RTU_RCVBUF = 4096;

// requestSize is fixed by the transport; serve cuts the byte stream into requests of exactly that
// size.
StreamFloor::StreamFloor(const FloorOptions& options)
    : mbap(options.transport == FloorOptions::Transport::TCP),
      kelvroBuffers(options.kelvroBuffers),
      port(options.port),
      requestSize(mbap ? canned::MBAP_REQUEST_SIZE : canned::RTU_REQUEST_SIZE) {}

int StreamFloor::run() {
    listener = openListener(port, MAX_CONNECTIONS);
    if (listener < 0) return 1;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        for (int k = 0; k < slotsEnd; ++k) {
            const int fd = connections[k].fd;
            if (fd < 0) continue;
            FD_SET(fd, &readable);
            highest = std::max(highest, fd);
        }
        // While all slots are taken the listener stays out of the set, so new connections wait in
        // the backlog instead of being accepted with nowhere to go.
        if (connectionCount < MAX_CONNECTIONS) {
            FD_SET(listener, &readable);
            highest = std::max(highest, listener);
        }
        // A negative result ends the run with 1; zero means nothing is readable, and the set is
        // rebuilt on the next pass.
        const int ready = waitReadable(readable, highest + 1);
        if (ready < 0) return 1;
        if (ready == 0) continue;
        for (int k = 0; k < slotsEnd; ++k) {
            Connection& connection = connections[k];
            if (connection.fd >= 0 && FD_ISSET(connection.fd, &readable)) serve(connection);
        }
        if (connectionCount < MAX_CONNECTIONS && FD_ISSET(listener, &readable)) accept();
    }
}

void StreamFloor::accept() {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK);
    if (fd < 0) return;
    // Descriptors at or above FD_SETSIZE cannot go into an fd_set, so such a connection is closed
    // at once.
    if (fd >= FD_SETSIZE) {
        ::close(fd);
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // With kelvroBuffers set, each connection also gets a receive buffer size chosen by transport,
    // and keep-alive.
    if (kelvroBuffers) {
        const int size = mbap ? KELVRO_MBAP_RCVBUF : KELVRO_RTU_RCVBUF;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    const std::string greeting = canned::validatorLine(address) + ".";
    writeLog(greeting.data(), greeting.size());
    // run accepts only while connectionCount is below MAX_CONNECTIONS, so a free slot exists here;
    // the first one is taken and slotsEnd grows to cover it.
    for (int k = 0; k < MAX_CONNECTIONS; ++k) {
        Connection& connection = connections[k];
        if (connection.fd >= 0) continue;
        connection.fd = fd;
        connection.held = 0;
        ++connectionCount;
        slotsEnd = std::max(slotsEnd, k + 1);
        return;
    }
}

void StreamFloor::serve(Connection& connection) {
    const ssize_t got = ::recv(connection.fd, connection.buffer.data() + connection.held,
                               connection.buffer.size() - connection.held, 0);
    // Transient errors leave the connection open; a return of 0 (peer closed) or any other error
    // closes it.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        close(connection);
        return;
    }
    connection.held += static_cast<std::size_t>(got);
    std::size_t offset = 0;
    // With a request size of 12 and 30 bytes held, two requests are answered, offset ends at 24,
    // and the 6 remaining bytes move to the buffer's front.
    while (connection.held - offset >= requestSize) {
        reply(connection.buffer.data() + offset, connection.fd);
        offset += requestSize;
    }
    connection.held -= offset;
    if (offset != 0 && connection.held != 0)
        std::memmove(connection.buffer.data(), connection.buffer.data() + offset, connection.held);
}

void StreamFloor::reply(const std::uint8_t* request, int fd) {
    std::uint8_t answer[canned::MBAP_REPLY_SIZE];
    const std::uint8_t* bytes = canned::rtuReply();
    std::size_t length = canned::RTU_REPLY_SIZE;
    // MBAP replies must carry the request's transaction id; everything else is the canned reply.
    if (mbap) {
        std::memcpy(answer, canned::mbapReply(), canned::MBAP_REPLY_SIZE);
        answer[0] = request[0];  // the transaction id
        answer[1] = request[1];
        bytes = answer;
        length = canned::MBAP_REPLY_SIZE;
    }
    ::send(fd, bytes, length, MSG_NOSIGNAL);
    const std::string& log = canned::requestLog();
    writeLog(log.data(), log.size());
}

void StreamFloor::close(Connection& connection) {
    ::close(connection.fd);
    connection.fd = -1;
    connection.held = 0;
    // slotsEnd then drops past trailing free slots: with slots 0 and 3 in use (slotsEnd 4),
    // closing 3 leaves slotsEnd at 1.
    --connectionCount;
    while (slotsEnd > 0 && connections[slotsEnd - 1].fd < 0) --slotsEnd;
}
