#pragma once
// One TLS client session over a connected non-blocking socket: the handshake, then reads
// and writes with the results of recv and send. Owns its SSL object and frees it exactly
// once; movable, not copyable. The socket stays owned by the caller.

#include <openssl/types.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

class TlsSession {
  public:
    TlsSession() = default;
    ~TlsSession() { reset(); }
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    TlsSession(TlsSession&& other) noexcept : ssl(other.ssl) { other.ssl = nullptr; }
    TlsSession& operator=(TlsSession&& other) noexcept;

    // A new session from `context` on `fd`, handshake completed within `timeoutMs` (the
    // socket may be blocking or not). false, with the reason in `failure`, otherwise.
    [[nodiscard]] bool connect(SSL_CTX* context, int fd, int timeoutMs, std::string& failure);
    bool isOpen() const { return ssl != nullptr; }
    // As recv and send: bytes moved, 0 when the server closed (receive), -1 with errno
    // EAGAIN when nothing can move now, -1 with another errno when the session failed.
    ssize_t receive(void* buffer, std::size_t length);
    ssize_t send(const void* bytes, std::size_t length);
    // Sends a close_notify (one attempt) and frees the session.
    void close();
    void reset();

  private:
    ssize_t transferResult(int result, std::size_t moved);

    SSL* ssl = nullptr;
};
