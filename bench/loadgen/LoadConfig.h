#pragma once
// What one load generator run does, parsed from its command line.

#include <cstdint>

enum class LoadMode { TCP, UDP, RTU_OVER_TCP, TLS };

struct LoadConfig {
    LoadMode mode = LoadMode::TCP;
    const char* host = "127.0.0.1";  // IPv4 literal of the server
    std::uint16_t port = 0;          // required
    // TCP connections or UDP sockets, each with one request in flight.
    int connections = 1;
    double seconds = 3.0;        // length of the measured window
    double warmupSeconds = 0.5;  // load before the window, not counted
    std::uint8_t unit = 1;       // unit identifier or RTU slave address
    // 0 to 255: the last client addresses this unit instead, and its latencies are kept apart
    // from the others' (a slow unit next to fast ones); -1: every client addresses `unit`.
    int otherUnit = -1;
    std::uint16_t startAddress = 0;  // wire address of the first register read
    std::uint16_t quantity = 10;     // registers per request, 1 to 125
    // TCP and RTU over TCP: a reply not there by then makes the client reopen its connection.
    int replyTimeoutMs = 1000;
    // UDP: a reply not there by then makes the client send the request again.
    int udpRetryMs = 10;
    bool json = false;  // one JSON object instead of the human-readable report
    // Above 0: a report of every such slice of the measured window, printed as it ends (a
    // soak watches a long run go by and sees a starved connection when it happens).
    double reportSeconds = 0.0;
    // Above 0: the run ends once this many requests (warm-up included) have been answered
    // correctly, and no request goes out beyond them. An instruction or system call count of
    // the server then covers an exact number of requests; -t still bounds the run.
    std::uint64_t requestLimit = 0;
    // Stream modes: every request goes out on a connection of its own (connect, the TLS
    // handshake in mode tls, one request, close), which measures what a connection costs.
    bool connectionPerRequest = false;
    // Mode tls: the master's certificate (chain) and key, and the CA certificates the
    // server's certificate must chain to; PEM files, all required.
    const char* certificateFile = nullptr;
    const char* keyFile = nullptr;
    const char* caFile = nullptr;
};

// Fills `config` from the command line. Prints the usage or the problem to standard error and
// returns false when the command line is unusable or asks for help.
[[nodiscard]] bool parseLoadConfig(int argc, char** argv, LoadConfig& config);

const char* loadModeName(LoadMode mode);
