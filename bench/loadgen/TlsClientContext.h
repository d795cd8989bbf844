#pragma once
// The load generator's side of MODBUS/TCP Security: one OpenSSL client context made from the
// master's certificate and key and the CA that the server's certificate must chain to.
// Every connection gets a session of its own from it (TlsSession), and none resumes an
// earlier one, so a new connection always costs the server a whole handshake.

#include <openssl/types.h>

#include <string>

class TlsClientContext {
  public:
    TlsClientContext() = default;
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    // Loads the files; "" or why they cannot be used.
    [[nodiscard]] std::string configure(const char* certificateFile, const char* keyFile,
                                        const char* caFile);
    SSL_CTX* get() const { return context; }

  private:
    SSL_CTX* context = nullptr;
};
