#include "net/TlsConnections.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The socket BIO's write, with MSG_NOSIGNAL.
int writeNoSignal(BIO* bio, const char* data, int length) {
    const int fd = static_cast<int>(BIO_ctrl(bio, BIO_C_GET_FD, 0, nullptr));
    const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return static_cast<int>(n);
}

// OpenSSL's reason for the last error of its queue, or fallback.
const char* lastErrorReason(const char* fallback) {
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason != nullptr ? reason : fallback;
}

// A file that cannot be opened is named with the system's reason, before OpenSSL tries it.
std::string unreadable(const char* what, const char* file) {
    std::FILE* stream = std::fopen(file, "r");
    if (stream != nullptr) {
        std::fclose(stream);
        return {};
    }
    return std::string("Cannot read ") + what + " " + file + ": " + std::strerror(errno);
}

// SSL_get_error reads the thread's error queue, which must be empty before each call into
// a session. Clearing it costs hundreds of instructions even when empty, and it is empty on
// the service path unless a failure left something behind: look first.
void emptyErrorQueue() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string openSslFailure(const char* what, const char* file) {
    return std::string("Cannot load ") + what + " " + file + ": " +
           lastErrorReason("unknown OpenSSL error");
}

// What receive and send give for a slot without a session: the connection has failed.
ssize_t noSession() {
    errno = EBADF;
    return -1;
}

}  // namespace

TlsConnections::~TlsConnections() {
    for (Session& session : sessions) release(session);
    SSL_CTX_free(context);
    BIO_meth_free(socketMethod);
    ASN1_OBJECT_free(roleExtension);
}

std::string TlsConnections::configure(const TlsSettings& settings) {
    struct File {
        const char* what;
        const char* name;
    };
    const File files[] = {{"TLS certificate", settings.certificateFile},
                          {"TLS key", settings.keyFile},
                          {"TLS CA certificates", settings.caFile}};
    for (const File& file : files) {
        std::string why = unreadable(file.what, file.name);
        if (!why.empty()) return why;
    }
    ERR_clear_error();
    context = SSL_CTX_new(TLS_server_method());
    socketMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                "kelvro socket");
    roleExtension = OBJ_txt2obj(ROLE_EXTENSION_OID, 1);
    if (context == nullptr || socketMethod == nullptr || roleExtension == nullptr)
        return std::string("Cannot set up TLS: ") + lastErrorReason("out of memory");
    const BIO_METHOD* plain = BIO_s_socket();
    BIO_meth_set_write(socketMethod, writeNoSignal);
    BIO_meth_set_read(socketMethod, BIO_meth_get_read(plain));
    BIO_meth_set_puts(socketMethod, BIO_meth_get_puts(plain));
    BIO_meth_set_ctrl(socketMethod, BIO_meth_get_ctrl(plain));
    BIO_meth_set_create(socketMethod, BIO_meth_get_create(plain));
    BIO_meth_set_destroy(socketMethod, BIO_meth_get_destroy(plain));

    (void)SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (settings.maxTls12) (void)SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    // No session tickets either: a master that reconnects does the whole handshake, and
    // its certificate is checked every time.
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF);
    (void)SSL_CTX_set_num_tickets(context, 0);
    // Read-ahead: a record comes in with one receive instead of two (header, then body),
    // and records that came together are decrypted from OpenSSL's buffer.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    const char* ciphers = settings.ciphers != nullptr ? settings.ciphers : DEFAULT_TLS12_CIPHERS;
    if (SSL_CTX_set_cipher_list(context, ciphers) != 1)
        return std::string("Invalid TLS cipher list ") + ciphers + ": " +
               lastErrorReason("no cipher match");
    if (SSL_CTX_use_certificate_chain_file(context, settings.certificateFile) != 1)
        return openSslFailure("TLS certificate", settings.certificateFile);
    if (SSL_CTX_use_PrivateKey_file(context, settings.keyFile, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
            return std::string("TLS key ") + settings.keyFile + " does not match certificate " +
                   settings.certificateFile;
        return openSslFailure("TLS key", settings.keyFile);
    }
    if (SSL_CTX_load_verify_locations(context, settings.caFile, nullptr) != 1)
        return openSslFailure("TLS CA certificates", settings.caFile);
    // The CA names go to the master, so that a master with several certificates picks one
    // that chains to them.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.caFile);
    if (names == nullptr) return openSslFailure("TLS CA certificates", settings.caFile);
    SSL_CTX_set_client_CA_list(context, names);
    return {};
}

bool TlsConnections::begin(int slot, int fd) {
    Session& session = sessionOf(slot);
    if (&session == &spare) return false;
    end(slot);
    ERR_clear_error();
    session.ssl = SSL_new(context);
    BIO* bio = session.ssl != nullptr ? BIO_new(socketMethod) : nullptr;
    if (bio == nullptr) {
        end(slot);
        return false;
    }
    (void)BIO_int_ctrl(bio, BIO_C_SET_FD, BIO_NOCLOSE, fd);
    SSL_set_bio(session.ssl, bio, bio);
    SSL_set_accept_state(session.ssl);
    session.established = false;
    session.hasRole = false;
    session.starved = false;
    session.subject[0] = '\0';
    session.role[0] = '\0';
    session.failure[0] = '\0';
    return true;
}

ConnectionLayer::Handshake TlsConnections::handshake(int slot) {
    Session& session = sessionOf(slot);
    if (session.ssl == nullptr) {
        std::snprintf(session.failure, sizeof session.failure, "no connection in slot %d", slot);
        return Handshake::FAILED;
    }
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(session.ssl);
    if (result == 1) {
        session.established = true;
        readPeerIdentity(session);
        return Handshake::DONE;
    }
    const int error = SSL_get_error(session.ssl, result);
    if (error == SSL_ERROR_WANT_READ) return Handshake::WANT_READ;
    if (error == SSL_ERROR_WANT_WRITE) return Handshake::WANT_WRITE;
    describeFailure(session, error);
    return Handshake::FAILED;
}

void TlsConnections::describeFailure(Session& session, int sslError) const {
    const long verified = SSL_get_verify_result(session.ssl);
    if (verified != X509_V_OK) {
        std::snprintf(session.failure, sizeof session.failure, "certificate verify failed: %s",
                      X509_verify_cert_error_string(verified));
    } else if (sslError == SSL_ERROR_SSL) {
        std::snprintf(session.failure, sizeof session.failure, "%s",
                      lastErrorReason("protocol error"));
    } else if (errno != 0) {
        std::snprintf(session.failure, sizeof session.failure, "%s", std::strerror(errno));
    } else {
        std::snprintf(session.failure, sizeof session.failure,
                      "connection closed during the handshake");
    }
}

void TlsConnections::readPeerIdentity(Session& session) const {
    X509* certificate = SSL_get0_peer_certificate(session.ssl);
    if (certificate == nullptr) return;
    BIO* text = BIO_new(BIO_s_mem());
    if (text != nullptr) {
        if (X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) >= 0) {
            const int n =
                BIO_read(text, session.subject, static_cast<int>(sizeof session.subject - 1));
            session.subject[n > 0 ? n : 0] = '\0';
        }
        BIO_free(text);
    }
    const int index = X509_get_ext_by_OBJ(certificate, roleExtension, -1);
    if (index < 0) return;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
    const unsigned char* der = ASN1_STRING_get0_data(data);
    ASN1_UTF8STRING* role = d2i_ASN1_UTF8STRING(nullptr, &der, ASN1_STRING_length(data));
    // An extension that is not a UTF8String names no role.
    if (role == nullptr) return;
    const int length = ASN1_STRING_length(role);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof session.role &&
        std::memchr(ASN1_STRING_get0_data(role), 0, static_cast<std::size_t>(length)) == nullptr) {
        std::memcpy(session.role, ASN1_STRING_get0_data(role), static_cast<std::size_t>(length));
        session.role[length] = '\0';
        session.hasRole = true;
    }
    ASN1_UTF8STRING_free(role);
}

const char* TlsConnections::failureText(int slot) const { return sessionOf(slot).failure; }

const char* TlsConnections::peerSubject(int slot) const { return sessionOf(slot).subject; }

const char* TlsConnections::peerRole(int slot) const {
    const Session& session = sessionOf(slot);
    return session.hasRole ? session.role : nullptr;
}

ssize_t TlsConnections::transferResult(const Session& session, int result, std::size_t moved) {
    if (result == 1) return static_cast<ssize_t>(moved);
    switch (SSL_get_error(session.ssl, result)) {
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_SYSCALL:
            if (errno == 0) errno = ECONNRESET;
            return -1;
        default:
            errno = EPROTO;
            return -1;
    }
}

ssize_t TlsConnections::receive(int slot, std::uint8_t buffer[], std::size_t length) {
    Session& session = sessionOf(slot);
    if (session.ssl == nullptr) return noSession();
    emptyErrorQueue();
    errno = 0;
    std::size_t n = 0;
    // n is read only after the call has set it.
    const int result = SSL_read_ex(session.ssl, buffer, length, &n);
    const ssize_t moved = transferResult(session, result, n);
    // Buffered bytes that do not yet make a record wait for the socket, not for a cycle.
    session.starved = moved < 0 && errno == EAGAIN;
    return moved;
}

ssize_t TlsConnections::send(int slot, const std::uint8_t bytes[], std::size_t length) {
    const Session& session = sessionOf(slot);
    if (session.ssl == nullptr) return noSession();
    emptyErrorQueue();
    errno = 0;
    std::size_t n = 0;
    // n is read only after the call has set it.
    const int result = SSL_write_ex(session.ssl, bytes, length, &n);
    return transferResult(session, result, n);
}

bool TlsConnections::hasPending(int slot) const {
    // Bytes read ahead from the socket, or decrypted bytes that a short read left behind:
    // the wait would not see them. Unless the last read found them short of a record.
    const Session& session = sessionOf(slot);
    return session.ssl != nullptr && !session.starved && SSL_has_pending(session.ssl) == 1;
}

bool TlsConnections::allows(int slot, std::uint8_t unitId, const std::uint8_t pdu[],
                            std::size_t length) const {
    if (roles == nullptr) return true;
    return roles->allows(peerRole(slot), unitId, pdu, length);
}

void TlsConnections::end(int slot) { release(sessionOf(slot)); }

void TlsConnections::release(Session& session) {
    if (session.ssl == nullptr) return;
    // One attempt at a close_notify; the socket is closed right after, whatever it says.
    if (session.established) (void)SSL_shutdown(session.ssl);
    SSL_free(session.ssl);
    session.ssl = nullptr;
    session.established = false;
    ERR_clear_error();
}
