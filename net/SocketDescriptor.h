#pragma once
// Sole owner of one socket descriptor: closes it exactly once, on reset() or destruction.
// Movable, not copyable. -1 means "no socket"; the servers test that for their open state.

#include <unistd.h>

#include <utility>

class SocketDescriptor {
  public:
    SocketDescriptor() = default;
    explicit SocketDescriptor(int descriptor) : fd(descriptor) {}
    SocketDescriptor(const SocketDescriptor&) = delete;
    SocketDescriptor& operator=(const SocketDescriptor&) = delete;
    SocketDescriptor(SocketDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    SocketDescriptor& operator=(SocketDescriptor&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd, -1));
        return *this;
    }
    ~SocketDescriptor() { reset(); }

    [[nodiscard]] int get() const { return fd; }
    [[nodiscard]] bool isValid() const { return fd != -1; }

    // Closes the socket held (the result of close is of no use here) and takes the new one.
    void reset(int descriptor = -1) {
        if (fd != -1) ::close(fd);
        fd = descriptor;
    }

  private:
    int fd = -1;
};
