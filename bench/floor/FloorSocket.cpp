/*
 * Opens the loopback sockets and provides the standard-output logging and the select wait that the
 * floor servers share. silenceLog sets a file-wide flag that every later writeLog call obeys.
 */
#include "bench/floor/FloorSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int openBoundSocket(int type, std::uint16_t port) {
    // Non-blocking, so a recv or accept made after select cannot stall the single thread.
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    if (type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        ::close(fd);
        return -1;
    }
    return fd;
}

int openListener(std::uint16_t port, int backlog) {
    const int fd = openBoundSocket(SOCK_STREAM, port);
    if (fd < 0) return -1;
    if (::listen(fd, backlog) != 0) {
        std::perror("listen");
        ::close(fd);
        return -1;
    }
    return fd;
}

static bool logSilenced = false;

void silenceLog() { logSilenced = true; }

void writeLog(const void* text, std::size_t length) {
    if (logSilenced) return;
    const ssize_t written = ::write(STDOUT_FILENO, text, length);
    static_cast<void>(written);
}

int waitReadable(fd_set& readable, int limit) {
    // Rebuilt on each call because select may overwrite the timeval with the time left.
    timeval wait{3, 0};
    const int ready = ::select(limit, &readable, nullptr, nullptr, &wait);
    if (ready < 0) {
        // An interrupted wait counts as a time-out but prints no dot; callers then rebuild their
        // sets and wait again.
        if (errno == EINTR) return 0;
        std::perror("select");
        return -1;
    }
    if (ready == 0) writeLog(".", 1);
    return ready;
}
