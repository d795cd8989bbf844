#pragma once
// MODBUS/TCP Security's connection layer: one OpenSSL session per connection slot of
// MbusTcpSlaveProtocol, all sharing one context made from the server's certificate, key
// and the CA that every master's certificate must chain to. TLS 1.2 or newer, no
// compression, no renegotiation asked for by the client, a client certificate required.
// The master's role is read from its certificate (see ROLE_EXTENSION_OID) and handed to the
// RolePolicy, if one is installed, for each request.
//
// A session (and its buffers) is allocated when a connection is accepted and freed when it
// is closed; serving requests allocates nothing.

#include <openssl/bio.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/ConnectionLayer.h"
#include "net/MbusTcpSlaveProtocol.h"
#include "net/RolePolicy.h"
#include "net/TlsSettings.h"

class TlsConnections : public ConnectionLayer {
  public:
    // One session for each connection the server can hold.
    static constexpr int MAX_SLOTS = MbusTcpSlaveProtocol::MAX_CONNECTIONS;
    // The role a certificate carries: a UTF8String in this extension.
    static constexpr const char* ROLE_EXTENSION_OID = "1.3.6.1.4.1.50316.802.1";
    // Modern forward-secret suites, then the suite the protocol requires of a server with
    // an RSA key (TLS_RSA_WITH_AES_128_CBC_SHA256).
    static constexpr const char* DEFAULT_TLS12_CIPHERS =
        "ECDHE+AESGCM:ECDHE+CHACHA20:AES128-SHA256";

    TlsConnections() = default;
    ~TlsConnections() override;
    TlsConnections(const TlsConnections&) = delete;
    TlsConnections& operator=(const TlsConnections&) = delete;

    // Loads the files and makes the context. Returns "" or one line naming the file and
    // the problem (without a final '!').
    [[nodiscard]] std::string configure(const TlsSettings& settings);
    // Null lets every authenticated master do everything. Not owned.
    void setRolePolicy(const RolePolicy* policy) { roles = policy; }

    [[nodiscard]] bool begin(int slot, int fd) override;
    [[nodiscard]] Handshake handshake(int slot) override;
    [[nodiscard]] const char* failureText(int slot) const override;
    [[nodiscard]] const char* peerSubject(int slot) const override;
    [[nodiscard]] const char* peerRole(int slot) const override;
    [[nodiscard]] ssize_t receive(int slot, std::uint8_t buffer[], std::size_t length) override;
    [[nodiscard]] ssize_t send(int slot, const std::uint8_t bytes[], std::size_t length) override;
    [[nodiscard]] bool hasPending(int slot) const override;
    [[nodiscard]] bool allows(int slot, std::uint8_t unitId, const std::uint8_t pdu[],
                              std::size_t length) const override;
    void end(int slot) override;

  private:
    static constexpr std::size_t SUBJECT_SIZE = 256;
    static constexpr std::size_t ROLE_SIZE = 128;
    static constexpr std::size_t FAILURE_SIZE = 160;

    struct Session {
        SSL* ssl = nullptr;
        bool established = false;
        bool hasRole = false;
        // The last read wanted more bytes than OpenSSL had buffered.
        bool starved = false;
        char subject[SUBJECT_SIZE] = {};
        char role[ROLE_SIZE] = {};
        char failure[FAILURE_SIZE] = {};
    };

    // Subject and role of the certificate that the master of session presented.
    void readPeerIdentity(Session& session) const;
    void describeFailure(Session& session, int sslError) const;
    // Frees the OpenSSL session, after one attempt at a close_notify if it was established.
    static void release(Session& session);
    // SSL_read/SSL_write results as recv/send results.
    static ssize_t transferResult(const Session& session, int result, std::size_t moved);

    // The session of slot. A slot out of range gets the spare, which never holds an
    // OpenSSL session: every call on it fails instead of reaching past the table.
    Session& sessionOf(int slot) {
        return static_cast<unsigned>(slot) < static_cast<unsigned>(MAX_SLOTS) ? sessions[slot]
                                                                              : spare;
    }
    [[nodiscard]] const Session& sessionOf(int slot) const {
        return static_cast<unsigned>(slot) < static_cast<unsigned>(MAX_SLOTS) ? sessions[slot]
                                                                              : spare;
    }

    SSL_CTX* context = nullptr;
    // The socket BIO with MSG_NOSIGNAL sends: a master that vanished must not raise SIGPIPE.
    BIO_METHOD* socketMethod = nullptr;
    ASN1_OBJECT* roleExtension = nullptr;
    const RolePolicy* roles = nullptr;
    Session sessions[MAX_SLOTS];
    Session spare;
};
