#pragma once
// The simulator's settings as the command line gave them: one record for the whole process,
// filled by CommandLine at start-up and only read afterwards by the start-up code.

#include <cstdint>
#include <string>
#include <vector>

#include "app/SimulatorProtocol.h"
#include "app/TransportTraits.h"
#include "app/access/AllowList.h"
#include "app/faults/FaultRule.h"
#include "app/model/DeviceModel.h"
#include "app/units/UnitList.h"
#include "app/upstream/UpstreamEndpoint.h"
#include "net/TlsSettings.h"

// Parity codes, handed unchanged to the serial port when it is opened.
inline constexpr std::int32_t PARITY_NONE = 0;
inline constexpr std::int32_t PARITY_ODD = 1;
inline constexpr std::int32_t PARITY_EVEN = 2;

// The frame trace (--trace, --trace-format).
struct TraceSettings {
    bool enabled = false;
    // Appended to this file; null writes to standard output between the log lines.
    const char* fileName = nullptr;
    // One JSON object per line instead of text for people.
    bool json = false;
};

// The data images (--image, --load, --export-image, --apply); null where not given.
struct ImageSettings {
    // The 256 slave images live in this file, mapped shared, instead of in anonymous memory.
    const char* imageFile = nullptr;
    // Values written into the images at start-up, before serving.
    const char* loadFile = nullptr;
    // Tools that serve nothing: print this image's values, or write these values into
    // imageFile, and exit.
    const char* exportImage = nullptr;
    const char* applyFile = nullptr;
};

// Device models (--model, --check-model); null where not given.
struct ModelSettings {
    // The devices this file describes are played by their unit ids.
    const char* file = nullptr;
    // A tool that serves nothing: check this model, print its map and exit.
    const char* checkFile = nullptr;
    // -a or --units was given: with a model, the units they name that it does not are
    // served from the default image; without them only the model's units answer.
    bool unitsGiven = false;
};

// Misbehaviour on demand (--delay, --fault, --seed).
struct FaultSettings {
    // Any of the three given: the transports get a fault plan and the report names the seed.
    bool enabled = false;
    // Every reply leaves this long after its request, picked uniformly from the range.
    FaultRange delayMs;
    // In the order given; the first rule that fires on a request decides.
    std::vector<FaultRule> rules;
    // The random choices' seed: from --seed, or chosen once the command line is read.
    std::uint64_t seed = 0;
    bool seedGiven = false;
};

// Where the IP transports listen and whom they serve (--bind, --allow).
struct NetworkSettings {
    // Local address, borrowed from argv: an IPv4 or IPv6 literal or a host name, resolved at
    // start-up. Null listens on every IPv4 interface.
    const char* bindAddress = nullptr;
    // --allow as given, for the report; null when every master is served.
    const char* allowText = nullptr;
    // Masters served; empty serves every master.
    AllowList allowedMasters;
    // UDP: the socket's receive buffer in bytes (--udp-buffer); 0 keeps one maximum-size ADU.
    std::int32_t udpReceiveBuffer = 0;
};

// MODBUS/TCP Security (-m tls, --tls-*, --roles). The transport is PROTOCOL_TCP: the same
// MBAP framing, carried inside TLS.
struct SecuritySettings {
    bool enabled = false;
    TlsSettings tls;
    // Rules of what each certificate role may do; null lets every master do everything.
    const char* rolesFile = nullptr;
};

// The HTTP API (--http, --http-token-file).
struct HttpSettings {
    bool enabled = false;
    // A numeric IPv4 or IPv6 address (without brackets); loopback unless the user says.
    std::string address = "127.0.0.1";
    // 0: the kernel chooses; the report names the port bound.
    std::int32_t port = 0;
    // Every request must bear the token of this file's first line; required off loopback.
    const char* tokenFile = nullptr;
};

// For scripts and service managers (--any-port, --port-file, --notify).
struct ReadinessSettings {
    // IP transports: listen on a port the kernel picks (tcpPort is 0), so that parallel runs
    // never race for one.
    bool anyPort = false;
    // Once listening, the ports in use are written here as NAME=PORT lines; null when not
    // asked for.
    const char* portFile = nullptr;
    // Tell the service manager of NOTIFY_SOCKET when the server has started.
    bool notify = false;
};

// Requests passed on to a real device (--upstream, --upstream-units, --upstream-timeout).
struct UpstreamOptions {
    // --upstream as given; null: kelvro serves every request itself.
    const char* text = nullptr;
    UpstreamEndpoint endpoint;
    // The unit ids passed on; empty passes every one. The others are served as -a, --units
    // and --model say.
    UnitList units;
    // The device's silence after a request gets exception 0x0B after this long.
    std::int32_t timeoutMs = 1000;
};

// --learn: the model of what masters poll is written to this file; null when not asked for.
struct LearnSettings {
    const char* file = nullptr;
};

// One range of addresses to read of a table, both ends included (--clone-ranges).
struct CloneRange {
    PointTable table = PointTable::HOLDING_REGISTERS;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};

// --clone: a tool that reads a device and writes a model of it, serving nothing.
struct CloneSettings {
    // The device's endpoint as given; null when not cloning. Parsed into device.
    const char* endpoint = nullptr;
    UpstreamEndpoint device;
    // Unit ids read; empty reads unit 1.
    UnitList units;
    // Read exactly these; empty finds the mapped blocks of every table.
    std::vector<CloneRange> ranges;
    // Requests per second, at most; a device may be running a plant.
    double rate = 10.0;
    // The whole reading ends after this, writing what it found.
    std::int64_t timeLimitMs = 1800000;
    // Where the model goes; null: standard output.
    const char* outFile = nullptr;
};

struct SimulatorConfig {
    SimulatorProtocol protocol = PROTOCOL_NONE;
    // The one slave address served; -1 serves every address.
    std::int32_t slaveAddress = -1;
    // Master activity time-out.
    std::int64_t masterTimeoutMs = 3000;
    // Idle time-out of a TCP connection.
    std::int64_t connectionTimeoutMs = 60000;
    // TCP or UDP port to listen on.
    std::int32_t tcpPort = 502;
    // Serial settings. Negative baud rates pass the command line; the serial open judges them.
    std::int64_t baudRate = 19200;
    std::int32_t dataBits = 8;
    std::int32_t stopBits = 1;
    std::int32_t parity = PARITY_EVEN;
    // RTS hold time after transmitting; 0 leaves RS-485 mode off.
    std::int32_t rs485DelayMs = 0;
    // Extra tolerance for RTU inter-frame gap detection.
    std::int32_t gapToleranceMs = 0;
    // Serial device path, borrowed from argv (which lives as long as the process); null if none.
    const char* serialPortName = nullptr;

    // Extended options; their defaults leave everything as the classic options have it.
    TraceSettings trace;
    ImageSettings images;
    ModelSettings model;
    // Unit ids served (--units); empty leaves slaveAddress in charge. Of -a and --units the
    // later one counts: each clears what the other set.
    UnitList units;
    // IP transports: a request for an unserved unit id gets exception 0x0B, not a close or
    // silence.
    bool gatewayExceptions = false;
    FaultSettings faults;
    NetworkSettings network;
    SecuritySettings security;
    HttpSettings http;
    ReadinessSettings readiness;
    UpstreamOptions upstream;
    LearnSettings learn;
    CloneSettings clone;
    // -p gave a port (which -m tls's default of 802 must not override).
    bool tcpPortGiven = false;

    // The transport's row: MODBUS/TCP Security's when -m tls made this MODBUS/TCP.
    [[nodiscard]] const TransportTraits& transport() const {
        return transportTraits(protocol, security.enabled);
    }
};
