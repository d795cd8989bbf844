/*
 * Turns argv into the SimulatorConfig the program starts from, and prints the usage screen, the
 * banner and the configuration report. parseCommandLine() first handles --version and --help. It
 * then passes each option that getopt_long returns to applyOption(), which hands on what it does
 * not know to applyLongOption(), and that in turn to applyLearnOption(). Each stores into config
 * and exits through exitWithUsageError() on a bad value. Only after every option is read does
 * resolveProtocol() settle the transport. The finish steps then use it to refuse contradictory
 * combinations and fill in defaults.
 */
#include "app/cli/CommandLine.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/ProgramInfo.h"
#include "app/clone/CloneOptions.h"
#include "app/faults/FaultPlan.h"

// Every option takes a value except -h.
static constexpr const char* OPTION_STRING = "h4:a:b:d:s:p:m:o:c:f:";

// Options beyond the classic command line: long names only, so that every short letter
// keeps its meaning. An optional value binds only with '=' ("--trace=FILE"), as getopt_long
// has it: a separate word would be the serial port.
enum LongOption : int {
    // Codes from 256 up cannot clash with any short option letter, nor with the '?' that
    // getopt_long returns.
    OPTION_TRACE = 256,
    OPTION_TRACE_FORMAT,
    OPTION_IMAGE,
    OPTION_LOAD,
    OPTION_EXPORT_IMAGE,
    OPTION_APPLY,
    OPTION_UNITS,
    OPTION_GATEWAY_EXCEPTIONS,
    OPTION_DELAY,
    OPTION_FAULT,
    OPTION_SEED,
    OPTION_BIND,
    OPTION_ALLOW,
    OPTION_TLS_CERT,
    OPTION_TLS_KEY,
    OPTION_TLS_CA,
    OPTION_TLS_CIPHERS,
    OPTION_TLS_MAX,
    OPTION_ROLES,
    OPTION_UDP_BUFFER,
    OPTION_MODEL,
    OPTION_CHECK_MODEL,
    OPTION_HTTP,
    OPTION_HTTP_TOKEN_FILE,
    OPTION_ANY_PORT,
    OPTION_PORT_FILE,
    OPTION_NOTIFY,
    OPTION_UPSTREAM,
    OPTION_UPSTREAM_UNITS,
    OPTION_UPSTREAM_TIMEOUT,
    OPTION_LEARN,
    OPTION_CLONE,
    OPTION_CLONE_UNITS,
    OPTION_CLONE_RANGES,
    OPTION_CLONE_RATE,
    OPTION_CLONE_TIME,
    OPTION_CLONE_OUT,
};
// Each entry's last field is the code that applyOption() switches on. The all-null entry ends the
// table, as getopt_long requires.
static constexpr option LONG_OPTIONS[] = {
    {"trace", optional_argument, nullptr, OPTION_TRACE},
    {"trace-format", required_argument, nullptr, OPTION_TRACE_FORMAT},
    {"image", required_argument, nullptr, OPTION_IMAGE},
    {"load", required_argument, nullptr, OPTION_LOAD},
    {"export-image", required_argument, nullptr, OPTION_EXPORT_IMAGE},
    {"apply", required_argument, nullptr, OPTION_APPLY},
    {"units", required_argument, nullptr, OPTION_UNITS},
    {"gateway-exceptions", no_argument, nullptr, OPTION_GATEWAY_EXCEPTIONS},
    {"delay", required_argument, nullptr, OPTION_DELAY},
    {"fault", required_argument, nullptr, OPTION_FAULT},
    {"seed", required_argument, nullptr, OPTION_SEED},
    {"bind", required_argument, nullptr, OPTION_BIND},
    {"allow", required_argument, nullptr, OPTION_ALLOW},
    {"tls-cert", required_argument, nullptr, OPTION_TLS_CERT},
    {"tls-key", required_argument, nullptr, OPTION_TLS_KEY},
    {"tls-ca", required_argument, nullptr, OPTION_TLS_CA},
    {"tls-ciphers", required_argument, nullptr, OPTION_TLS_CIPHERS},
    {"tls-max", required_argument, nullptr, OPTION_TLS_MAX},
    {"roles", required_argument, nullptr, OPTION_ROLES},
    {"udp-buffer", required_argument, nullptr, OPTION_UDP_BUFFER},
    {"model", required_argument, nullptr, OPTION_MODEL},
    {"check-model", required_argument, nullptr, OPTION_CHECK_MODEL},
    {"http", required_argument, nullptr, OPTION_HTTP},
    {"http-token-file", required_argument, nullptr, OPTION_HTTP_TOKEN_FILE},
    {"any-port", no_argument, nullptr, OPTION_ANY_PORT},
    {"port-file", required_argument, nullptr, OPTION_PORT_FILE},
    {"notify", no_argument, nullptr, OPTION_NOTIFY},
    {"upstream", required_argument, nullptr, OPTION_UPSTREAM},
    {"upstream-units", required_argument, nullptr, OPTION_UPSTREAM_UNITS},
    {"upstream-timeout", required_argument, nullptr, OPTION_UPSTREAM_TIMEOUT},
    {"learn", required_argument, nullptr, OPTION_LEARN},
    {"clone", required_argument, nullptr, OPTION_CLONE},
    {"clone-units", required_argument, nullptr, OPTION_CLONE_UNITS},
    {"clone-ranges", required_argument, nullptr, OPTION_CLONE_RANGES},
    {"clone-rate", required_argument, nullptr, OPTION_CLONE_RATE},
    {"clone-time", required_argument, nullptr, OPTION_CLONE_TIME},
    {"clone-out", required_argument, nullptr, OPTION_CLONE_OUT},
    {nullptr, 0, nullptr, 0},
};

// --udp-buffer: from one maximum-size ADU to what no master test needs more of.
static constexpr std::uint64_t UDP_BUFFER_MIN = 260;
static constexpr std::uint64_t UDP_BUFFER_MAX = 16777216;

// --upstream-timeout: long enough for the slowest line, short enough for a master to wait.
static constexpr std::uint64_t UPSTREAM_TIMEOUT_MIN_MS = 1;
static constexpr std::uint64_t UPSTREAM_TIMEOUT_MAX_MS = 100000;

// Indexed by parity code; the same words are accepted by -p and printed in the report.
static constexpr const char* PARITY_WORDS[] = {"none", "odd", "even"};
// PARITY_WORDS is indexed by the parity code, so the codes must stay 0, 1 and 2.
static_assert(PARITY_NONE == 0 && PARITY_ODD == 1 && PARITY_EVEN == 2);

// strtol semantics with automatic base ("0x" hex, leading "0" octal): the text after the
// digits is ignored and a text without digits reads as 0.
static std::int64_t toInteger64(const char* text) { return std::strtoll(text, nullptr, 0); }

// Keeps the low 32 bits of the 64-bit reading, so 4294967297 reads as 1.
static std::int32_t toInteger32(const char* text) {
    // The unsigned cast makes the cut to 32 bits well defined. Readings above INT32_MAX then come
    // out negative: 4294967295 reads as -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(toInteger64(text)));
}

// Seconds, possibly fractional, to whole milliseconds truncated toward zero.
static std::int64_t toMilliseconds(const char* text) {
    // "1.5" gives 1500, and "0.0005" gives 0 after truncation. A text without a number reads as 0.
    const double milliseconds = std::strtod(text, nullptr) * 1000.0;
    // Converting a double that does not fit an int32 is undefined, so out-of-range products
    // (and NaN, which fails both comparisons) get INT32_MIN, which no time-out range accepts.
    if (!(milliseconds > -2147483649.0 && milliseconds < 2147483648.0)) return INT32_MIN;
    return static_cast<std::int32_t>(milliseconds);
}

// A file name must name something: "--image=" is refused rather than taken as no file.
static const char* requireFileName(const char* value, const char* message) {
    // exitWithUsageError() does not return, so only a non-empty value comes back.
    if (value[0] == '\0') CommandLine::exitWithUsageError(message);
    return value;
}

template <typename T>
static T requireRange(T value, std::type_identity_t<T> min, std::type_identity_t<T> max,
                      const char* message) {
    // std::type_identity_t keeps min and max out of template deduction. Literal bounds such as 1
    // and 65535 therefore convert to T, even when value is 64-bit.
    if (value < min || value > max) CommandLine::exitWithUsageError(message);
    return value;
}

// --http [ADDRESS:]PORT: a numeric address (IPv6 in brackets) and a decimal port 0-65535.
static bool parseHttpListen(std::string_view text, HttpSettings& http) {
    // Without any colon the whole text is the port, and http.address keeps the value it had.
    std::string_view port = text;
    if (text.starts_with('[')) {
        // "[::1]:8080" gives the address "::1" and the port 8080. A bracket without a following
        // "]:" fails.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return false;
        http.address = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, http.address.c_str(), &v6) != 1) return false;
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        http.address = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        in_addr v4{};
        if (inet_pton(AF_INET, http.address.c_str(), &v4) != 1) return false;
    }
    // At most five digits keeps std::stoi within int range. 99999 then fails the 65535 check.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    http.port = std::stoi(std::string(port));
    return http.port <= UINT16_MAX;
}

// A --fault rule refused, quoted, with what is wrong with it.
[[noreturn]] static void exitWithFaultRuleError(const FaultRule& rule, const std::string& why) {
    const std::string message = "Invalid fault rule \"" + rule.text + "\": " + why;
    CommandLine::exitWithUsageError(message.c_str());
}

// Once the transport is known: rules it cannot carry out are refused, and a run without
// --seed gets one, which the report prints so that the run can be replayed. A model's
// random behaviours draw from the same seed.
static void finishFaultSettings(SimulatorConfig& config) {
    // A model without faults still needs a seed, because its random behaviours draw from it.
    FaultSettings& faults = config.faults;
    if (!faults.enabled && config.model.file == nullptr) return;
    for (const FaultRule& rule : faults.rules) {
        // FaultPlan::unsupportedOn() judges each rule against the settled protocol, so this step
        // must run after resolveProtocol().
        const std::string why = FaultPlan::unsupportedOn(rule, config.protocol);
        if (!why.empty()) exitWithFaultRuleError(rule, why);
    }
    // The seed chosen here is kept in config, so the report can print it.
    if (!faults.seedGiven) faults.seed = FaultPlan::chooseSeed();
}

// -m tls needs its three files, and the TLS options need -m tls.
static void finishSecuritySettings(SimulatorConfig& config) {
    const SecuritySettings& security = config.security;
    const TlsSettings& tls = security.tls;
    if (!security.enabled) {
        if (tls.certificateFile != nullptr || tls.keyFile != nullptr || tls.caFile != nullptr ||
            tls.ciphers != nullptr || tls.maxTls12 || security.rolesFile != nullptr)
            CommandLine::exitWithUsageError("The TLS options and --roles need -m tls");
        return;
    }
    // All three files are needed. --tls-ciphers, --tls-max and --roles stay optional.
    if (tls.certificateFile == nullptr || tls.keyFile == nullptr || tls.caFile == nullptr)
        CommandLine::exitWithUsageError("Option -m tls needs --tls-cert, --tls-key and --tls-ca");
}

// --any-port and --port-file are about a port, which only the IP transports have; a fixed
// -p port and --any-port contradict each other.
static void finishReadinessSettings(SimulatorConfig& config) {
    const ReadinessSettings& readiness = config.readiness;
    if (isSerialProtocol(config.protocol)) {
        if (readiness.anyPort)
            CommandLine::exitWithUsageError("Option --any-port needs an IP transport");
        if (readiness.portFile != nullptr)
            CommandLine::exitWithUsageError("Option --port-file needs an IP transport");
        return;
    }
    // Only a numeric -p sets tcpPortGiven, so a parity word combined with --any-port is accepted.
    if (readiness.anyPort && config.tcpPortGiven)
        CommandLine::exitWithUsageError("Options -p PORT and --any-port exclude each other");
    // Port 0: the kernel picks a free one when the server binds.
    if (readiness.anyPort) config.tcpPort = 0;
}

// The pass-through's own options mean nothing without a device to pass to; the clone
// reads its device through the same client and takes its time-out.
static void finishUpstreamSettings(const SimulatorConfig& config) {
    const UpstreamOptions& upstream = config.upstream;
    // With --upstream given, its units and time-out are used as set.
    if (upstream.text != nullptr) return;
    if (!upstream.units.empty())
        CommandLine::exitWithUsageError("Option --upstream-units needs --upstream");
    // The value is compared with a default-constructed UpstreamOptions, so a time-out given equal
    // to the default cannot be told from none given.
    if (upstream.timeoutMs != UpstreamOptions{}.timeoutMs && config.clone.endpoint == nullptr)
        CommandLine::exitWithUsageError("Option --upstream-timeout needs --upstream or --clone");
}

// The --clone-* settings only mean something to --clone.
static void finishCloneSettings(const SimulatorConfig& config) {
    const CloneSettings& clone = config.clone;
    if (clone.endpoint != nullptr) return;
    // As with the upstream time-out, a rate or time limit given equal to its default counts as not
    // given.
    if (!clone.units.empty() || !clone.ranges.empty() || clone.outFile != nullptr ||
        clone.rate != CloneSettings{}.rate || clone.timeLimitMs != CloneSettings{}.timeLimitMs)
        CommandLine::exitWithUsageError("The --clone-* options need --clone");
}

// Time-outs are reported in seconds computed in single precision.
static double toSeconds(std::int64_t milliseconds) {
    // 3000 ms gives 3.0 and prints as "3.00s" in the report.
    return static_cast<double>(static_cast<float>(milliseconds) / 1000.0f);
}

void CommandLine::parseCommandLine(int argc, char* argv[]) {
    // "--version" beats "--help", and both beat every other argument wherever they stand.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            printBanner();
            std::exit(0);
        }
    }
    for (int i = 1; i < argc; ++i) {
        // printUsage() exits, so --help ends the run here.
        if (std::strcmp(argv[i], "--help") == 0) printUsage();
    }

    opterr = 0;  // our own message replaces getopt's diagnostics
    optind = 0;  // glibc: 0 starts a fresh scan, permutation state included
    int option;
    // optarg holds the value of the option just returned, or null when it has none.
    while ((option = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1)
        applyOption(option, optarg);

    // GNU getopt has moved the positional arguments behind the options.
    resolveProtocol(argc - optind, argv + optind);
    // Each finish step may depend on the transport that resolveProtocol() has just settled.
    finishFaultSettings(config);
    finishSecuritySettings(config);
    // Each IP transport has its own port when -p gives none (MODBUS/TCP Security's is 802).
    const std::int32_t defaultPort = config.transport().defaultPort;
    // This must come before finishReadinessSettings(), which sets the port to 0 for --any-port; in
    // the other order, the default would overwrite that 0. Serial rows have a default port of 0
    // and leave tcpPort alone.
    if (!config.tcpPortGiven && defaultPort != 0) config.tcpPort = defaultPort;
    finishReadinessSettings(config);
    finishCloneSettings(config);
    // --apply writes into the image file, so it needs --image to name one.
    if (config.images.applyFile != nullptr && config.images.imageFile == nullptr)
        exitWithUsageError("Option --apply needs --image");
    // This runs after resolveProtocol(), because serial transports skip the check.
    checkAllowedFamilies(config);
    if (config.http.tokenFile != nullptr && !config.http.enabled)
        exitWithUsageError("Option --http-token-file needs --http");
    finishUpstreamSettings(config);
}

// An entry of --allow that no master can ever match is refused: an IPv6 one while the server
// listens on IPv4 only (without --bind, or with an IPv4 address there), an IPv4 one while it
// listens on one IPv6 address. (A host name is judged at start-up, once resolved.)
void CommandLine::checkAllowedFamilies(const SimulatorConfig& config) {
    MasterFamilies seen = MasterFamilies::BOTH;
    // Serial lines have no addresses to filter. A --bind text that is not a numeric address makes
    // mastersSeenOn() fail, and the check is left to start-up.
    if (isSerialProtocol(config.protocol) || !mastersSeenOn(config.network.bindAddress, seen))
        return;
    const std::string_view entry = config.network.allowedMasters.firstEntryNeverSeen(seen);
    if (entry.empty()) return;
    // For example, --allow ::1 without --bind gives "Allow entry ::1 is IPv6, but the server
    // listens on IPv4 only (see --bind)".
    const bool ipv4Only = seen == MasterFamilies::IPV4;
    const std::string message = "Allow entry " + std::string(entry) + " is " +
                                (ipv4Only ? "IPv6" : "IPv4") + ", but the server listens on " +
                                (ipv4Only ? "IPv4" : "IPv6") + " only (see --bind)";
    exitWithUsageError(message.c_str());
}

void CommandLine::applyOption(int option, const char* value) {
    switch (option) {
        // printUsage() exits, so control never reaches the next case.
        case 'h':
            printUsage();
        case 'm':
            // The rows are searched by word, so "tls" gives PROTOCOL_TCP with security on. A later
            // -m replaces both the protocol and the security flag.
            for (int row = 0; row < TRANSPORT_TRAITS_COUNT; ++row) {
                const TransportTraits& transport = TRANSPORT_TRAITS[row];
                if (std::strcmp(value, transport.word) != 0) continue;
                config.protocol = transport.protocol;
                // MODBUS/TCP Security is MODBUS/TCP's framing inside TLS.
                config.security.enabled = row == SECURE_TRANSPORT_ROW;
                return;
            }
            // exitWithUsageError() does not return, so no case falls into the next one.
            exitWithUsageError("Invalid protocol parameter");
        case 'a':
            // The range is -1 to 255; -1 is the value that --units stores in slaveAddress.
            config.slaveAddress =
                requireRange(toInteger32(value), -1, 255, "Invalid address parameter");
            config.units = UnitList();  // the later of -a and --units counts
            config.model.unitsGiven = true;
            return;
        case 'o':
            // Seconds become milliseconds, so the range is 1 to 100 seconds: "0.5" gives 500 and
            // is refused, and "3" gives 3000.
            config.masterTimeoutMs =
                requireRange(toMilliseconds(value), 1000, 100000, "Invalid time-out parameter");
            return;
        case 'c':
            // 10 to 3600 seconds: "9.9" gives 9900 and is refused.
            config.connectionTimeoutMs = requireRange(toMilliseconds(value), 10000, 3600000,
                                                      "Invalid connection time-out parameter");
            return;
        case 'p':
            // A parity word sets the parity; anything else is a port number.
            for (std::int32_t code = PARITY_NONE; code <= PARITY_EVEN; ++code) {
                if (std::strcmp(value, PARITY_WORDS[code]) == 0) {
                    config.parity = code;
                    return;
                }
            }
            // Only a number marks the port as given. The default-port step and the --any-port
            // check rely on this.
            config.tcpPort =
                requireRange(toInteger32(value), 1, 65535, "Invalid parity or port parameter");
            config.tcpPortGiven = true;
            return;
        case 'b':
            // The 64-bit reading is kept whole. Only 0 is refused here, and a text without digits
            // also reads as 0.
            config.baudRate = toInteger64(value);
            if (config.baudRate == 0) exitWithUsageError("Invalid baudrate parameter");
            return;
        case 'd':
            config.dataBits = requireRange(toInteger32(value), 7, 8, "Invalid databits parameter");
            return;
        case 's':
            config.stopBits = requireRange(toInteger32(value), 1, 2, "Invalid stopbits parameter");
            return;
        case '4':
            config.rs485DelayMs =
                requireRange(toInteger32(value), 1, 1000, "Invalid RTS delay parameter");
            return;
        case 'f':
            // 0 to 20 ms. The report shows this value only for RTU on a serial line.
            config.gapToleranceMs =
                requireRange(toInteger32(value), 0, 20, "Invalid time parameter");
            return;
        default:
            applyLongOption(option, value);
            return;
    }
}

void CommandLine::applyLongOption(int option, const char* value) {
    switch (option) {
        case OPTION_TRACE:
            // Without "=", value is null and the trace goes to standard output, as the report
            // prints.
            config.trace.enabled = true;
            // "--trace=" names no file: refused rather than taken as standard output.
            if (value != nullptr && value[0] == '\0') exitWithUsageError("Invalid trace file");
            config.trace.fileName = value;
            return;
        case OPTION_TRACE_FORMAT:
            // Choosing a format also turns the trace on, even without --trace.
            if (std::strcmp(value, "text") == 0) {
                config.trace.json = false;
            } else if (std::strcmp(value, "json") == 0) {
                config.trace.json = true;
            } else {
                exitWithUsageError("Invalid trace format");
            }
            config.trace.enabled = true;
            return;
        case OPTION_IMAGE:
            config.images.imageFile = requireFileName(value, "Invalid image file");
            return;
        case OPTION_LOAD:
            config.images.loadFile = requireFileName(value, "Invalid values file");
            return;
        case OPTION_EXPORT_IMAGE:
            config.images.exportImage = requireFileName(value, "Invalid image file");
            return;
        case OPTION_APPLY:
            config.images.applyFile = requireFileName(value, "Invalid values file");
            return;
        case OPTION_UNITS:
            // On failure config.units is left unchanged, but the run ends anyway.
            if (!config.units.parse(value)) exitWithUsageError("Invalid units parameter");
            config.slaveAddress = -1;  // the later of -a and --units counts
            config.model.unitsGiven = true;
            return;
        case OPTION_GATEWAY_EXCEPTIONS:
            config.gatewayExceptions = true;
            return;
        case OPTION_DELAY:
            // parseFaultRange() reads MS or MIN-MAX into delayMs, bounded by 0 and
            // FAULT_MAX_DELAY_MS. Any delay turns the fault settings on, and with them the seed.
            if (!parseFaultRange(value, 0, FAULT_MAX_DELAY_MS, config.faults.delayMs))
                exitWithUsageError("Invalid delay parameter");
            config.faults.enabled = true;
            return;
        case OPTION_FAULT: {
            FaultRule rule;
            // Whether the transport can carry out the rule is checked later, in
            // finishFaultSettings(), once the protocol is known. Rules are kept in command-line
            // order.
            const std::string why = FaultRule::parse(value, rule);
            if (!why.empty()) exitWithFaultRuleError(rule, why);
            config.faults.rules.push_back(std::move(rule));
            config.faults.enabled = true;
            return;
        }
        case OPTION_SEED:
            // A bound of UINT64_MAX accepts any 64-bit seed. Giving a seed also turns the fault
            // settings on.
            if (!parseFaultNumber(value, UINT64_MAX, config.faults.seed))
                exitWithUsageError("Invalid seed parameter");
            config.faults.seedGiven = true;
            config.faults.enabled = true;
            return;
        case OPTION_BIND:
            // A host name is checked only by its shape here; it is resolved at start-up.
            if (!isBindAddressText(value))
                exitWithUsageError(("Invalid bind address " + std::string(value)).c_str());
            config.network.bindAddress = value;
            return;
        case OPTION_ALLOW: {
            AllowListError error = AllowListError::NONE;
            std::string_view entry;
            if (!config.network.allowedMasters.parse(value, &error, &entry)) {
                const std::string message = "Invalid allow entry \"" + std::string(entry) + "\" (" +
                                            AllowList::errorText(error) + ")";
                exitWithUsageError(message.c_str());
            }
            // The entries hold views into this same text. allowText is what the report prints.
            config.network.allowText = value;
            return;
        }
        case OPTION_TLS_CERT:
            config.security.tls.certificateFile =
                requireFileName(value, "Invalid TLS certificate file");
            return;
        case OPTION_TLS_KEY:
            config.security.tls.keyFile = requireFileName(value, "Invalid TLS key file");
            return;
        case OPTION_TLS_CA:
            config.security.tls.caFile = requireFileName(value, "Invalid TLS CA file");
            return;
        case OPTION_TLS_CIPHERS:
            // requireFileName() only refuses an empty value; here the value is a cipher list.
            config.security.tls.ciphers = requireFileName(value, "Invalid TLS cipher list");
            return;
        case OPTION_TLS_MAX:
            if (std::strcmp(value, "1.2") != 0 && std::strcmp(value, "1.3") != 0)
                exitWithUsageError("Invalid TLS version (1.2 or 1.3)");
            // Only the two version words pass. "1.3" leaves maxTls12 false.
            config.security.tls.maxTls12 = std::strcmp(value, "1.2") == 0;
            return;
        case OPTION_ROLES:
            config.security.rolesFile = requireFileName(value, "Invalid roles file");
            return;
        case OPTION_UDP_BUFFER: {
            std::uint64_t bytes = 0;
            // parseFaultNumber() applies the upper bound, and the lower bound is checked here:
            // "259" is refused and "260" accepted.
            if (!parseFaultNumber(value, UDP_BUFFER_MAX, bytes) || bytes < UDP_BUFFER_MIN)
                exitWithUsageError("Invalid UDP buffer parameter");
            // The bound 16777216 fits int32, so the cast keeps the value.
            config.network.udpReceiveBuffer = static_cast<std::int32_t>(bytes);
            return;
        }
        case OPTION_MODEL:
            config.model.file = requireFileName(value, "Invalid model file");
            return;
        case OPTION_HTTP:
            if (!parseHttpListen(value, config.http)) exitWithUsageError("Invalid HTTP address");
            config.http.enabled = true;
            break;
        case OPTION_HTTP_TOKEN_FILE:
            // The link to --http is checked only after every option is read, so the two may come
            // in either order.
            config.http.tokenFile = requireFileName(value, "Invalid HTTP token file");
            break;
        case OPTION_CHECK_MODEL:
            config.model.checkFile = requireFileName(value, "Invalid model file");
            return;
        case OPTION_ANY_PORT:
            config.readiness.anyPort = true;
            return;
        case OPTION_PORT_FILE:
            config.readiness.portFile = requireFileName(value, "Invalid port file");
            return;
        case OPTION_NOTIFY:
            config.readiness.notify = true;
            return;
        case OPTION_UPSTREAM: {
            std::string error;
            // The endpoint is parsed at once. config.upstream.text marks --upstream as given, for
            // finishUpstreamSettings() and the report.
            if (!UpstreamEndpoint::parse(value, config.upstream.endpoint, error))
                exitWithUsageError(
                    ("Invalid upstream endpoint " + std::string(value) + ": " + error).c_str());
            config.upstream.text = value;
            return;
        }
        case OPTION_UPSTREAM_UNITS:
            // An empty list stands for all units, as the report prints it.
            if (!config.upstream.units.parse(value))
                exitWithUsageError("Invalid upstream units parameter");
            return;
        case OPTION_UPSTREAM_TIMEOUT: {
            std::uint64_t milliseconds = 0;
            // 1 to 100000 ms. Any value other than the default also needs --upstream or --clone.
            if (!parseFaultNumber(value, UPSTREAM_TIMEOUT_MAX_MS, milliseconds) ||
                milliseconds < UPSTREAM_TIMEOUT_MIN_MS)
                exitWithUsageError("Invalid upstream time-out parameter");
            config.upstream.timeoutMs = static_cast<std::int32_t>(milliseconds);
            return;
        }
        default:
            applyLearnOption(option, value);
            return;
    }
}

void CommandLine::applyLearnOption(int option, const char* value) {
    switch (option) {
        case OPTION_LEARN:
            config.learn.file = requireFileName(value, "Invalid learn file");
            return;
        case OPTION_CLONE: {
            std::string why;
            // The same endpoint syntax as --upstream. clone.endpoint marks --clone as given, for
            // finishCloneSettings() and finishUpstreamSettings().
            if (!UpstreamEndpoint::parse(value, config.clone.device, why))
                exitWithUsageError(
                    ("Invalid clone endpoint " + std::string(value) + ": " + why).c_str());
            config.clone.endpoint = value;
            return;
        }
        case OPTION_CLONE_UNITS:
            if (!config.clone.units.parse(value)) exitWithUsageError("Invalid clone units");
            return;
        case OPTION_CLONE_RANGES:
            // The CloneOptions parsers decide the syntax and the limits, which these messages
            // state.
            if (!CloneOptions::parseRanges(value, config.clone.ranges))
                exitWithUsageError("Invalid clone ranges (references such as 40001-40120)");
            return;
        case OPTION_CLONE_RATE:
            if (!CloneOptions::parseRate(value, config.clone.rate))
                exitWithUsageError("Invalid clone rate (0.1-10000 requests per second)");
            return;
        case OPTION_CLONE_TIME:
            if (!CloneOptions::parseTimeLimit(value, config.clone.timeLimitMs))
                exitWithUsageError("Invalid clone time (1-86400 seconds)");
            return;
        case OPTION_CLONE_OUT:
            config.clone.outFile = requireFileName(value, "Invalid clone output file");
            return;
        default:  // '?': an unknown option or an option without its value
            exitWithUsageError("Unrecognized option or missing option parameter");
    }
}

void CommandLine::resolveProtocol(int positionalCount, char* const positional[]) {
    // Without -m, a serial port argument means RTU and no argument means MODBUS/TCP. ASCII
    // therefore always needs "-m ascii".
    if (config.protocol == PROTOCOL_NONE) {
        if (positionalCount == 0) {
            config.protocol = PROTOCOL_TCP;
            return;
        }
        config.protocol = PROTOCOL_RTU;
    }
    if (isSerialProtocol(config.protocol)) {
        // "-m rtu" without a port, or with two, is refused, and so is "-m tcp /dev/ttyS0".
        if (positionalCount != 1) exitWithUsageError("Invalid number of parameters");
        // The name is checked by the serial open, which can say why it failed.
        config.serialPortName = positional[0];
    } else if (positionalCount != 0) {
        exitWithUsageError("Invalid number of parameters");
    }
}

void CommandLine::printBanner() {
    // --version prints only this banner and exits with 0.
    std::printf("%s %s - Vantrel(tm) Modbus(R) Diagnostic Slave Simulator\n", PROGRAM_NAME,
                PROGRAM_VERSION);
    std::printf("%s\n", MAKER_COPYRIGHT);
    std::printf("Visit %s for Modbus libraries and tools.\n\n", MAKER_URL);
}

void CommandLine::printUsage() {
    printBanner();
    // Some lines end in a space; that is part of the screen.
    std::printf(
        "Usage: %s [OPTIONS] [SERIALPORT]\n"
        "Arguments: \n"
        "SERIALPORT    Serial port when using Modbus ASCII or Modbus RTU protocol \n"
        "              COM1, COM2 ...                on Windows \n"
        "              /dev/ttyS0, /dev/ttyS1 ...    on Linux \n"
        "General options:\n"
        "-m ascii      Modbus ASCII protocol\n"
        "-m rtu        Modbus RTU protocol (default if SERIALPORT set)\n"
        "-m tcp        MODBUS/TCP protocol (default otherwise)\n"
        "-m udp        MODBUS UDP\n"
        "-m enc        Encapsulated Modbus RTU over TCP\n"
        "-o #          Master activity time-out in seconds (1.0 - 100, 3 s is default)\n"
        "-a #          Slave address (1-255 for RTU/ASCII, 0-255 for TCP)\n"
        "Options for MODBUS/TCP, UDP and RTU over TCP:\n"
        "-p #          TCP port number (502 is default)\n"
        "-c #          Connection time-out in seconds (1.0 - 3600, 60 s is default)\n"
        "Options for Modbus ASCII and Modbus RTU:\n"
        "-b #          Baudrate (e.g. 9600, 19200, ...) (19200 is default)\n"
        "-d #          Databits (7 or 8 for ASCII protocol, 8 for RTU)\n"
        "-s #          Stopbits (1 or 2, 1 is default)\n"
        "-p none       No parity\n"
        "-p even       Even parity (default)\n"
        "-p odd        Odd parity\n"
        "-4 #          RS-485 mode, RTS on while transmitting and another # ms after\n"
        "Options for Modbus RTU:\n"
        "-f #          Tolerance for inter-frame gap detection in ms (0-20)\n",
        PROGRAM_NAME);
    // Everything beyond the classic screen comes after it, under a heading of its own.
    std::printf(
        "Extended options (long names only):\n"
        "--trace[=FILE]          Trace every frame, reply, drop and connection to\n"
        "                        standard output, or appended to FILE\n"
        "--trace-format=FORMAT   text (default) or json, one object per line; turns the\n"
        "                        trace on\n"
        "--image FILE            Keep the 256 slave images in FILE, mapped shared: values\n"
        "                        survive restarts, other processes may change them live\n"
        "--load FILE             Write the values of FILE into the images at start-up\n"
        "--export-image FILE     Print the non-zero values of image FILE in the --load\n"
        "                        format, then exit\n"
        "--apply FILE            Write the values of FILE into the --image file, then\n"
        "                        exit\n"
        "--units LIST            Serve these unit ids, e.g. 1-10,17,200-210 (instead\n"
        "                        of -a)\n"
        "--gateway-exceptions    TCP, UDP, RTU over TCP: answer a request for an unserved\n"
        "                        unit id with exception 0x0B\n"
        "--delay MS|MIN-MAX      Send every reply MS (or MIN to MAX at random) ms after\n"
        "                        its request, 0-100000\n"
        "--fault RULE            Misbehave on the requests RULE matches, e.g.\n"
        "                        unit=5,fc=3,every=10:exception=4 (repeatable; the first\n"
        "                        rule that fires decides; see the man page)\n"
        "--seed N                Seed of the random choices, to replay a run (printed in\n"
        "                        the report when not given)\n"
        "--bind ADDRESS          TCP, UDP, RTU over TCP: listen on this IPv4 or IPv6\n"
        "                        address or host name only; :: takes IPv4 and IPv6\n"
        "--allow LIST            Serve only these masters, addresses or prefixes, e.g.\n"
        "                        127.0.0.1,10.0.0.0/8,::1,fd00::/8; others are refused\n"
        "-m tls                  MODBUS/TCP Security: MODBUS/TCP inside TLS with client\n"
        "                        certificates (port 802 is default); needs the next three\n"
        "--tls-cert FILE         Server certificate (chain), PEM\n"
        "--tls-key FILE          Server private key, PEM\n"
        "--tls-ca FILE           CA certificates that client certificates must chain to\n"
        "--tls-ciphers LIST      OpenSSL cipher list for TLS 1.2 (TLS 1.3 suites stay)\n"
        "--tls-max VERSION       Highest TLS version, 1.2 or 1.3 (default)\n"
        "--roles FILE            What each certificate role may do (see the man page);\n"
        "                        other requests get exception 01\n"
        "--udp-buffer BYTES      UDP: receive buffer for requests waiting to be served,\n"
        "                        260-16777216 (260, one request, is default); raise it\n"
        "                        when many masters send at once\n"
        "--model FILE            Play the devices of model FILE (YAML): typed, named\n"
        "                        points in four tables; units it does not name are\n"
        "                        served only when -a or --units names them\n"
        "--check-model FILE      Check model FILE and print its map, then exit\n"
        "--http [ADDRESS:]PORT   Serve the HTTP API on PORT (0: a free one, reported) of\n"
        "                        127.0.0.1, or of ADDRESS (IPv6 in brackets: [::1]:8080)\n"
        "--http-token-file FILE  Every HTTP request must bear the token of FILE's first\n"
        "                        line (required when ADDRESS is not loopback)\n"
        "--any-port              TCP, UDP, RTU over TCP: listen on a free port that the\n"
        "                        kernel picks (instead of -p); reported once listening\n"
        "--port-file FILE        Once listening, write the port as MODBUS_PORT=N to FILE\n"
        "                        (replaced in one step)\n"
        "--notify                Tell systemd (NOTIFY_SOCKET) when the server has started\n");
    std::printf(
        "Passing requests on to a real device (long names only):\n"
        "--upstream ENDPOINT     Pass requests on to the device at ENDPOINT, return its\n"
        "                        replies: tcp://HOST[:PORT], udp://HOST[:PORT],\n"
        "                        rtu-over-tcp://HOST:PORT, rtu:DEVICE[:BAUD[:FORMAT]] or\n"
        "                        ascii:DEVICE[:BAUD[:FORMAT]], FORMAT like 8E1 or 7E1\n"
        "--upstream-units LIST   Pass only these unit ids, e.g. 1-10,17 (default: all);\n"
        "                        kelvro serves the others itself\n"
        "--upstream-timeout MS   Answer exception 0x0B when the device is silent for MS\n"
        "                        ms, 1-100000 (1000 is default); with --clone, how long\n"
        "                        each read may take\n");
    std::printf(
        "Learn and clone (long names only):\n"
        "--learn FILE            Write a model of what the masters read and wrote to FILE\n"
        "                        at exit and on SIGUSR1 (one point per address seen)\n"
        "--clone ENDPOINT        Read the device at ENDPOINT (as for --upstream) and\n"
        "                        write a model of it, then exit; it only reads, never\n"
        "                        writes\n"
        "--clone-units LIST      Unit ids to read, e.g. 1-3,7 (1 is default)\n"
        "--clone-ranges LIST     Read these references, e.g. 40001-40120,30001-30040\n"
        "                        (default: find the mapped blocks of all four tables)\n"
        "--clone-rate N          At most N requests per second, 0.1-10000 (10 is default)\n"
        "--clone-time S          Stop after S seconds, 1-86400, writing what was found\n"
        "                        (1800 is default)\n"
        "--clone-out FILE        Write the model to FILE (default: standard output)\n");
    // Reached from both -h and --help, and exits with 0 either way.
    std::exit(0);
}

void CommandLine::exitWithUsageError(const char* message) {
    // Messages are written without a final '!', which this line adds.
    std::fprintf(stderr, "%s: %s! Try -h for help.\n", PROGRAM_NAME, message);
    std::exit(1);
}

void CommandLine::printConfiguration() const {
    printBanner();

    // The row that config.transport() returns supplies the names and the framing and carrier tests
    // below.
    const TransportTraits& transport = config.transport();
    std::printf("Protocol configuration: %s", transport.reportName);
    // -f applies to RTU on a serial line, where silence ends a frame.
    if (transport.framing == Framing::RTU && transport.carrier == Carrier::SERIAL_LINE)
        std::printf(", frame tolerance = %dms", config.gapToleranceMs);
    std::printf("\n");

    // With --units, the address prints as -1, the value that --units stores.
    std::printf("Slave configuration: address = %d, master activity t/o = %.2fs\n",
                config.slaveAddress, toSeconds(config.masterTimeoutMs));
    if (!config.units.empty()) std::printf("Units served: %s\n", config.units.format().c_str());

    if (isSerialProtocol(config.protocol)) {
        // PARITY_WORDS is indexed directly, so parity must hold one of the three codes that -p
        // stores.
        std::printf("Serial port configuration: %s, %lld, %d, %d, %s\n", config.serialPortName,
                    static_cast<long long>(config.baudRate), config.dataBits, config.stopBits,
                    PARITY_WORDS[config.parity]);
    } else {
        // The port the kernel picks is reported once the server listens.
        const std::string port = config.readiness.anyPort ? "any" : std::to_string(config.tcpPort);
        std::printf("IP configuration: port = %s, connection t/o = %.2fs\n", port.c_str(),
                    toSeconds(config.connectionTimeoutMs));
        if (config.network.bindAddress != nullptr)
            std::printf("Bind address: %s\n", config.network.bindAddress);
        if (config.network.allowText != nullptr)
            std::printf("Masters allowed: %s\n", config.network.allowText);
        // Printed for UDP only, and only when the value is positive.
        if (transport.carrier == Carrier::DATAGRAM && config.network.udpReceiveBuffer > 0)
            std::printf("UDP receive buffer: %d bytes\n", config.network.udpReceiveBuffer);
        if (config.security.enabled) {
            const TlsSettings& tls = config.security.tls;
            std::printf("TLS configuration: certificate = %s, CA = %s, TLS 1.2%s, roles = %s\n",
                        tls.certificateFile, tls.caFile, tls.maxTls12 ? " only" : " and 1.3",
                        config.security.rolesFile != nullptr ? config.security.rolesFile
                                                             : "none (all allowed)");
        }
    }
    if (config.upstream.text != nullptr) {
        const UpstreamOptions& upstream = config.upstream;
        // An empty --upstream-units list prints as "all".
        std::printf("Upstream device: %s, units = %s, time-out = %dms\n",
                    upstream.endpoint.describe().c_str(),
                    upstream.units.empty() ? "all" : upstream.units.format().c_str(),
                    upstream.timeoutMs);
    }
    if (config.faults.enabled) {
        const FaultSettings& faults = config.faults;
        // A fixed delay prints once, and a range as first-last, e.g. "delay = 5-20ms".
        std::printf("Fault configuration: delay = %u", faults.delayMs.first);
        if (faults.delayMs.last != faults.delayMs.first) std::printf("-%u", faults.delayMs.last);
        std::printf("ms, rules = %zu, seed = %llu\n", faults.rules.size(),
                    static_cast<unsigned long long>(faults.seed));
    }
    if (config.model.file != nullptr) {
        std::printf("Device model: %s\n", config.model.file);
        // This is the seed that --seed gave or that finishFaultSettings() chose, so a run with a
        // model can be replayed.
        std::printf("Model seed: %llu\n", static_cast<unsigned long long>(config.faults.seed));
    }
    const ImageSettings& images = config.images;
    if (images.imageFile != nullptr) std::printf("Data image: %s\n", images.imageFile);
    if (images.loadFile != nullptr) std::printf("Values loaded from: %s\n", images.loadFile);
    if (config.learn.file != nullptr) std::printf("Learned model: %s\n", config.learn.file);
    if (config.trace.enabled) {
        std::printf("Frame trace: %s, %s\n",
                    config.trace.fileName != nullptr ? config.trace.fileName : "standard output",
                    config.trace.json ? "json" : "text");
    }
    std::printf("\n");
    // The start-up that follows may block for a long time; the report must be visible first.
    std::fflush(stdout);
}
