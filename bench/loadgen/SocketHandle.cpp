/*
 * Closing and handing over the owned descriptor: both paths go through reset, which closes before
 * replacing.
 */
#include "bench/loadgen/SocketHandle.h"

#include <unistd.h>

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
        reset(other.fd);
        other.fd = -1;
    }
    return *this;
}

void SocketHandle::reset(int descriptor) {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = descriptor;
}
