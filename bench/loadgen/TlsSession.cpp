/*
 * Wraps one SSL object per connection. connect creates it and drives the handshake against a
 * deadline, receive and send turn OpenSSL results into recv/send conventions through
 * transferResult, and close or reset frees it. Each failure path in connect ends in reset, which
 * leaves no SSL object and an empty error queue.
 */
#include "bench/loadgen/TlsSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <ctime>

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
    if (this != &other) {
        reset();
        ssl = other.ssl;
        other.ssl = nullptr;
    }
    return *this;
}

// Monotonic milliseconds, so a wall-clock change cannot move the handshake deadline.
static long long monotonicMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool TlsSession::connect(SSL_CTX* context, int fd, int timeoutMs, std::string& failure) {
    // Drops any earlier session and stale queued errors, so the reason read below belongs to this
    // handshake.
    reset();
    ERR_clear_error();
    ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        failure = "SSL_new failed";
        reset();
        return false;
    }
    SSL_set_connect_state(ssl);
    const long long deadline = monotonicMillis() + timeoutMs;
    for (;;) {
        const int result = SSL_do_handshake(ssl);
        if (result == 1) {
            return true;
        }
        const int error = SSL_get_error(ssl, result);
        const long long left = deadline - monotonicMillis();
        // Gives up on any error other than a wait, or once the deadline has passed; a timeout
        // overrides the queued reason, and an empty queue is reported as a closed connection.
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || left <= 0) {
            const unsigned long code = ERR_peek_last_error();
            const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
            if (left <= 0) {
                reason = "timed out";
            } else if (reason == nullptr) {
                reason = "connection closed";
            }
            failure = std::string("TLS handshake: ") + reason;
            reset();
            return false;
        }
        // Waits for the direction OpenSSL asked for, at most the time left, then the loop retries
        // the handshake and rechecks the deadline.
        pollfd waiting{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        (void)::poll(&waiting, 1, static_cast<int>(left));
    }
}

ssize_t TlsSession::transferResult(int result, std::size_t moved) {
    if (result == 1) {
        return static_cast<ssize_t>(moved);
    }
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_ZERO_RETURN) {
        return 0;
    }
    // Part of a record, or a write the socket did not take, is recv's and send's EAGAIN;
    // anything else ends the connection, which is all the generator needs to know.
    const bool again = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    errno = again ? EAGAIN : ECONNRESET;
    return -1;
}

ssize_t TlsSession::receive(void* buffer, std::size_t length) {
    // Stays 0 when bytes move or the server closes, because transferResult sets errno only when it
    // returns -1.
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl, buffer, length, &n);
    return transferResult(result, n);
}

ssize_t TlsSession::send(const void* bytes, std::size_t length) {
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl, bytes, length, &n);
    return transferResult(result, n);
}

void TlsSession::close() {
    if (ssl != nullptr) {
        (void)SSL_shutdown(ssl);
    }
    reset();
}

void TlsSession::reset() {
    SSL_free(ssl);
    ssl = nullptr;
    ERR_clear_error();
}
