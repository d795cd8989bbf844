/*
 * Turns the load generator's command line into a LoadConfig. getopt_long walks the options; each
 * value is checked against a fixed range by parseInteger or parseSeconds and stored only when
 * valid, and the first bad value stops parsing with a message through reject. After the options
 * come the checks that involve several options together: the port must be given, the TLS files
 * must match mode tls, -N excludes UDP, and -U needs two clients. A repeated option keeps its last
 * value.
 */
#include "bench/loadgen/LoadConfig.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Upper bounds of the ranges accepted below; MAX_TIMEOUT_MS bounds both -r and -R.
static constexpr int MAX_CONNECTIONS = 1024;
static constexpr long MAX_READ_REGISTERS = 125;
static constexpr double MAX_SECONDS = 3600.0;
static constexpr int MAX_TIMEOUT_MS = 60000;
static constexpr long MAX_REQUEST_LIMIT = 1000L * 1000 * 1000;

static const char USAGE[] =
    "Usage: %s -p PORT [options]\n"
    "Closed-loop Modbus load: each client keeps one Read Holding Registers request in flight.\n"
    "  -m, --mode MODE        tcp (MBAP over TCP), udp (MBAP datagrams), rtu-over-tcp or\n"
    "                         tls (MBAP inside TLS, with -C, -K and -A)\n"
    "  -H, --host ADDR        IPv4 address of the server (127.0.0.1)\n"
    "  -p, --port PORT        server port (required)\n"
    "  -c, --connections N    clients, 1 to 1024 (1)\n"
    "  -t, --seconds S        measured time in seconds (3)\n"
    "  -w, --warmup S         unmeasured load before that, in seconds (0.5)\n"
    "  -u, --unit N           unit identifier / slave address, 0 to 255 (1)\n"
    "  -U, --other-unit N     the last client addresses unit N, measured apart (off)\n"
    "  -a, --address N        first register's wire address, 0 to 65535 (0)\n"
    "  -q, --quantity N       registers per request, 1 to 125 (10)\n"
    "  -r, --reply-timeout MS TCP: reopen a connection whose reply is this late (1000)\n"
    "  -R, --udp-retry MS     UDP: send a request again after this many ms (10)\n"
    "  -n, --requests N       end after N correct replies, warm-up included (no limit)\n"
    "  -N, --new-connections  stream modes: one connection (and handshake) per request\n"
    "  -C, --cert FILE        tls: the master's certificate, PEM\n"
    "  -K, --key FILE         tls: the master's key, PEM\n"
    "  -A, --ca FILE          tls: CA certificates the server's certificate chains to\n"
    "  -W, --window S         also report every S seconds of the measured time (off)\n"
    "  -j, --json             print the result as one JSON object (and each report as one)\n"
    "  -h, --help             this text\n";

const char* loadModeName(LoadMode mode) {
    switch (mode) {
        case LoadMode::TCP:
            return "tcp";
        case LoadMode::UDP:
            return "udp";
        case LoadMode::RTU_OVER_TCP:
            return "rtu-over-tcp";
        case LoadMode::TLS:
            return "tls";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// Whole-string decimal integer within [low, high].
static bool parseInteger(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    // strtol sets errno only on overflow, so it is cleared first to make the check below refer to
    // this call.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // end == text means no digits at all, and a non-nul *end means trailing characters, so '12x'
    // and '' fail, while ' 5' and '+5' pass because strtol accepts leading blanks and a sign.
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

static bool parseSeconds(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // The same checks as parseInteger, plus isfinite, since strtod also accepts spellings of
    // infinity and NaN.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed) || parsed < low ||
        parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

// Always false, so each failing case can end parsing with return reject(...).
static bool reject(const char* program, const char* what, const char* text) {
    std::fprintf(stderr, "%s: invalid %s '%s'; try -h\n", program, what, text);
    return false;
}

bool parseLoadConfig(int argc, char** argv, LoadConfig& config) {
    // Each long option maps to the same letter as its short form, so one switch serves both.
    static const option LONG_OPTIONS[] = {
        {"mode", required_argument, nullptr, 'm'},
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"connections", required_argument, nullptr, 'c'},
        {"seconds", required_argument, nullptr, 't'},
        {"warmup", required_argument, nullptr, 'w'},
        {"unit", required_argument, nullptr, 'u'},
        {"other-unit", required_argument, nullptr, 'U'},
        {"address", required_argument, nullptr, 'a'},
        {"quantity", required_argument, nullptr, 'q'},
        {"reply-timeout", required_argument, nullptr, 'r'},
        {"udp-retry", required_argument, nullptr, 'R'},
        {"window", required_argument, nullptr, 'W'},
        {"requests", required_argument, nullptr, 'n'},
        {"new-connections", no_argument, nullptr, 'N'},
        {"cert", required_argument, nullptr, 'C'},
        {"key", required_argument, nullptr, 'K'},
        {"ca", required_argument, nullptr, 'A'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // The program name heads every message; the fallback covers an empty argv.
    const char* program = argc > 0 ? argv[0] : "kelvro_loadgen";
    bool portGiven = false;
    long number = 0;
    int option = 0;
    // A colon after a letter means the option takes a value; N, j and h take none.
    static const char SHORT_OPTIONS[] = "m:H:p:c:t:w:u:U:a:q:r:R:W:n:NC:K:A:jh";
    while ((option = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
            case 'm':
                if (std::strcmp(optarg, "tcp") == 0) {
                    config.mode = LoadMode::TCP;
                } else if (std::strcmp(optarg, "udp") == 0) {
                    config.mode = LoadMode::UDP;
                } else if (std::strcmp(optarg, "tls") == 0) {
                    config.mode = LoadMode::TLS;
                } else if (std::strcmp(optarg, "rtu-over-tcp") == 0 ||
                           std::strcmp(optarg, "enc") == 0) {
                    // enc is accepted as another name for rtu-over-tcp.
                    config.mode = LoadMode::RTU_OVER_TCP;
                } else {
                    return reject(program, "mode", optarg);
                }
                break;
            case 'H':
                // Kept as given; run checks it with inet_pton and fails there if it is not an IPv4
                // literal.
                config.host = optarg;
                break;
            case 'p':
                // number is shared by all integer options and is read only after a successful
                // parse.
                if (!parseInteger(optarg, 1, 65535, number)) {
                    return reject(program, "port", optarg);
                }
                config.port = static_cast<std::uint16_t>(number);
                // The accepted range excludes 0, the default, so this flag is what tells a given
                // port from none.
                portGiven = true;
                break;
            case 'c':
                if (!parseInteger(optarg, 1, MAX_CONNECTIONS, number)) {
                    return reject(program, "connection count", optarg);
                }
                config.connections = static_cast<int>(number);
                break;
            case 't':
                // The measured time must be at least 1 ms, while the warm-up below may be 0.
                if (!parseSeconds(optarg, 0.001, MAX_SECONDS, config.seconds)) {
                    return reject(program, "duration", optarg);
                }
                break;
            case 'w':
                if (!parseSeconds(optarg, 0.0, MAX_SECONDS, config.warmupSeconds)) {
                    return reject(program, "warm-up time", optarg);
                }
                break;
            case 'u':
                if (!parseInteger(optarg, 0, 255, number)) {
                    return reject(program, "unit", optarg);
                }
                config.unit = static_cast<std::uint8_t>(number);
                break;
            case 'U':
                if (!parseInteger(optarg, 0, 255, number)) {
                    return reject(program, "other unit", optarg);
                }
                // Stored as int so that the default -1 can keep meaning off.
                config.otherUnit = static_cast<int>(number);
                break;
            case 'a':
                if (!parseInteger(optarg, 0, 65535, number)) {
                    return reject(program, "address", optarg);
                }
                config.startAddress = static_cast<std::uint16_t>(number);
                break;
            case 'q':
                if (!parseInteger(optarg, 1, MAX_READ_REGISTERS, number)) {
                    return reject(program, "quantity", optarg);
                }
                config.quantity = static_cast<std::uint16_t>(number);
                break;
            case 'r':
                if (!parseInteger(optarg, 1, MAX_TIMEOUT_MS, number)) {
                    return reject(program, "reply time-out", optarg);
                }
                config.replyTimeoutMs = static_cast<int>(number);
                break;
            case 'R':
                if (!parseInteger(optarg, 1, MAX_TIMEOUT_MS, number)) {
                    return reject(program, "UDP retry time", optarg);
                }
                config.udpRetryMs = static_cast<int>(number);
                break;
            case 'W':
                // A positive value turns on slice reports; the default 0 leaves them off.
                if (!parseSeconds(optarg, 0.001, MAX_SECONDS, config.reportSeconds)) {
                    return reject(program, "report interval", optarg);
                }
                break;
            case 'n':
                if (!parseInteger(optarg, 1, MAX_REQUEST_LIMIT, number)) {
                    return reject(program, "request count", optarg);
                }
                // The range makes the limit positive, so 0 keeps meaning no limit.
                config.requestLimit = static_cast<std::uint64_t>(number);
                break;
            case 'N':
                config.connectionPerRequest = true;
                break;
            case 'C':
                // The file options keep pointers into argv; nothing is copied.
                config.certificateFile = optarg;
                break;
            case 'K':
                config.keyFile = optarg;
                break;
            case 'A':
                config.caFile = optarg;
                break;
            case 'j':
                config.json = true;
                break;
            case 'h':
                // Help is printed but parsing still returns false, so the caller exits without
                // running.
                std::fprintf(stderr, USAGE, program);
                return false;
            default:
                // getopt_long returns '?' for an unknown option or a missing value, and by default
                // has already printed its own message to standard error.
                std::fprintf(stderr, "%s: unknown option or missing value; try -h\n", program);
                return false;
        }
    }
    // Once getopt_long is done, optind indexes the first non-option argument; any such argument is
    // rejected.
    if (optind < argc) {
        return reject(program, "argument", argv[optind]);
    }
    if (!portGiven) {
        std::fprintf(stderr, "%s: the server port (-p) is required; try -h\n", program);
        return false;
    }
    const bool tlsFiles =
        config.certificateFile != nullptr && config.keyFile != nullptr && config.caFile != nullptr;
    // Mode tls needs all three files, and when all three are given the mode must be tls.
    if ((config.mode == LoadMode::TLS) != tlsFiles) {
        std::fprintf(stderr, "%s: mode tls needs -C, -K and -A, and only it takes them; try -h\n",
                     program);
        return false;
    }
    // -N opens a connection for every request, which only stream modes have.
    if (config.connectionPerRequest && config.mode == LoadMode::UDP) {
        std::fprintf(stderr, "%s: -N needs a stream mode; try -h\n", program);
        return false;
    }
    // -U gives the last client the other unit, so at least one more client must remain on the main
    // unit.
    if (config.otherUnit >= 0 && config.connections < 2) {
        std::fprintf(stderr, "%s: -U needs at least 2 clients (-c); try -h\n", program);
        return false;
    }
    return true;
}
