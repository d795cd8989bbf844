#pragma once
// Owns one socket descriptor and closes it exactly once. Movable, not copyable.

class SocketHandle {
  public:
    SocketHandle() = default;
    explicit SocketHandle(int descriptor) : fd(descriptor) {}
    ~SocketHandle() { reset(); }

    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    SocketHandle(SocketHandle&& other) noexcept : fd(other.fd) { other.fd = -1; }
    SocketHandle& operator=(SocketHandle&& other) noexcept;

    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    // Closes the descriptor held (if any) and takes `descriptor` instead.
    void reset(int descriptor = -1);

  private:
    int fd = -1;
};
