#pragma once
// The files and choices that MODBUS/TCP Security's TLS context is made from (see
// TlsConnections); kept apart so that the command line can hold them without OpenSSL.

struct TlsSettings {
    // PEM files: the server's certificate (chain), its private key, and the CA certificates
    // that client certificates must chain to.
    const char* certificateFile = nullptr;
    const char* keyFile = nullptr;
    const char* caFile = nullptr;
    // OpenSSL cipher list for TLS 1.2 (TLS 1.3 suites are not set by it); null for
    // DEFAULT_TLS12_CIPHERS.
    const char* ciphers = nullptr;
    // Cap the version at TLS 1.2 (to force a TLS 1.2 suite).
    bool maxTls12 = false;
};
