/*
 * Builds the client SSL_CTX step by step and stops at the first file that cannot be used,
 * returning its reason; an empty string means every step succeeded. The destructor frees the
 * context even after a partial configure.
 */
#include "bench/loadgen/TlsClientContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

// Message for a failed load, taken from the last queued OpenSSL reason or "unusable" when none is
// queued; e.g. failure("client key", "k.pem") gives "client key k.pem: " plus that reason.
static std::string failure(const char* what, const char* file) {
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return std::string(what) + " " + file + ": " + (reason != nullptr ? reason : "unusable");
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(context); }

std::string TlsClientContext::configure(const char* certificateFile, const char* keyFile,
                                        const char* caFile) {
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        return "SSL_CTX_new failed";
    }
    (void)SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Without a callback, a server chain that does not reach the CA loaded below fails the
    // handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A record comes in with one receive (not two: header, then body), which keeps the
    // generator's own cost per request down.
    SSL_CTX_set_read_ahead(context, 1);
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile) != 1) {
        return failure("client certificate", certificateFile);
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1) {
        return failure("client key", keyFile);
    }
    if (SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1) {
        return failure("CA certificates", caFile);
    }
    return {};
}
