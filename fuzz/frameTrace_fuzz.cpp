// The frame trace's formatting, driven directly: every event a transport can report, with
// the bytes, endpoints and line facts that the input chooses, for each transport's way of
// reading them (MBAP headers, RTU CRCs, ASCII characters and LRCs), in either format. The
// transports' own drivers reach the trace only with what their framing lets through; this
// one also gives it every drop reason on every transport, IPv6 peers, serial devices and
// timings, out-of-range slots and the counters line.
//
// With bit 4 of the first byte the trace names the points of a device model (every kind of
// point, names that need quoting, unit ids 0-127 strict and 128-255 with aliased tables) on
// its RX and TX lines, from whatever request and reply bytes the input gives.
//
// Input: byte 0 picks the transport (bits 0-2, mod 5), the format (bit 3: JSON) and the model
// (bit 4), then events until the input ends, each:
//
//   | kind | parameter | endpoint | slot | value (2) | length (2) | bytes ... |
//
// kind (mod 16): RX, DROP, TX, OPEN, CLOSE, FULL, COUNTERS (SIGUSR1, then the cycle's end),
// the cycle's end, FAULT, HOLD, datagrams lost in a full receive buffer (value of them), and
// the device leg of the pass-through, whose device speaks the next transport in the list:
// DEV_TX, DEV_RX (latency from value), DEV_REFUSED (parameter: the refusal), DEV_TIMEOUT,
// DEV_LINK (parameter: the event); the ticket is value.
// parameter: the drop, close or fault kind (modulo their counts; a fault's value and rule come from
// value and slot), for TX bit 0: not sent whole. endpoint bits 0-1: no peer, an IPv4 peer, an IPv6
// peer (its 16 address bytes and port follow the length) or the serial device; bit 2 the line's
// silence, bit 3 the frame time-out, bit 4 skipped characters, bit 5 the datagram's real
// size, all from value; bit 6: the bytes are unframed. slot: the connection slot, -1..32.
// length: capped at the longest frame the transport reports (ASCII: its characters).
// Checked: every line well formed in its format, one line per event (FuzzTrace.h).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/SimulatorConfig.h"
#include "app/model/ModelUnits.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTrace.h"

namespace {

constexpr int TRANSPORTS = 5;
constexpr SimulatorProtocol PROTOCOLS[TRANSPORTS] = {
    PROTOCOL_TCP, PROTOCOL_UDP, PROTOCOL_RTU_OVER_TCP, PROTOCOL_RTU, PROTOCOL_ASCII};
// Longest frame a transport reports: an MBAP ADU, an RTU frame of 256 bytes past its
// buffer, 513 ASCII characters and the offending one (a reply: ':', 2 x 255 digits, CR LF).
constexpr std::size_t MAX_BINARY_FRAME = 260;
constexpr std::size_t MAX_ASCII_FRAME = 515;
// Events per input: enough for every kind in a row, cheap enough for the test run.
constexpr int MAX_EVENTS = 48;
// A path with the characters a JSON string must escape.
constexpr const char* DEVICE = "/dev/serial/by-id/usb-\"FTDI\"\\port0";

// The rules' texts as a FAULT line quotes them; nothing is decided here.
class RuleTexts : public FaultInjector {
  public:
    FaultAction decide(int, const std::uint8_t[], std::size_t) override { return {}; }
    void fillJunk(std::uint8_t[], std::size_t) override {}
    [[nodiscard]] const char* ruleText(std::int32_t rule) const override {
        return rule % 2 == 0 ? "unit=5,fc=3,ref=100-199,every=10:exception=4"
                             : "fc=16,probability=12.5%:lose=reply";
    }
};

class Reader {
  public:
    Reader(const std::uint8_t* bytes, std::size_t size) : data(bytes), left(size) {}
    [[nodiscard]] bool empty() const { return left == 0; }
    std::uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *data++;
    }
    unsigned word() { return static_cast<unsigned>(byte() << 8 | byte()); }
    // Up to wanted bytes, as many as are left.
    const std::uint8_t* take(std::size_t wanted, std::size_t* got) {
        *got = wanted < left ? wanted : left;
        const std::uint8_t* taken = data;
        data += *got;
        left -= *got;
        return taken;
    }

  private:
    const std::uint8_t* data;
    std::size_t left;
};

// Points of every type near the first addresses, where requests of the input reach them
// easily; names with a space, quotes, a backslash, '=' and a non-ASCII character.
constexpr const char* MODEL = R"(addresses: wire
devices:
  - units: 0-127
    order: CDAB
    points:
      - {name: u16, table: holding_registers, address: 0, type: u16, scale: 0.1, access: rw}
      - {name: i16, table: holding_registers, address: 1, type: i16, offset: -40, access: rw}
      - {name: f32, table: holding_registers, address: 2, type: f32, access: rw}
      - {name: u32, table: holding_registers, address: 4, type: u32, access: rw}
      - {name: i32, table: holding_registers, address: 6, type: i32, scale: 0.01}
      - {name: f64, table: holding_registers, address: 8, type: f64, access: rw}
      - {name: u64, table: holding_registers, address: 12, type: u64, scale: 1000}
      - {name: i64, table: holding_registers, address: 16, type: i64, order: HGFEDCBA}
      - {name: tag, table: holding_registers, address: 20, type: string, registers: 3,
         access: rw}
      - {name: run, table: holding_registers, address: 23, type: bit, bit: 0, access: rw}
      - {name: "odd \"name\" \\ = \u00e9", table: holding_registers, address: 23, type: bit,
         bit: 15, access: rw}
      - {name: total, table: holding_registers, address: 24, type: f32, long_register: true,
         access: rw}
      - {name: level, table: input_registers, address: 30, type: i32, long_register: true}
      - {name: in, table: input_registers, address: 0, type: u16}
      - {name: pump, table: coils, address: 0, type: bool, access: rw}
      - {name: valve, table: coils, address: 1, type: bool}
      - {name: door, table: discrete_inputs, address: 0, type: bool}
  - units: 128-255
    input_registers_are_holding: true
    discrete_inputs_are_coils: true
    gaps: zero
    points:
      - {name: a, table: holding_registers, address: 0, type: u32, access: rw}
      - {name: b, table: holding_registers, address: 2, type: string, registers: 2}
      - {name: c, table: coils, address: 0, type: bool}
)";

const ModelUnits& model() {
    static FuzzMemoryFile file("model.yaml");
    static ModelUnits units;
    static const bool loaded = [] {
        std::FILE* out = std::fopen(file.name(), "w");
        fuzzCheck(out != nullptr && std::fputs(MODEL, out) >= 0 && std::fclose(out) == 0,
                  "model file written");
        const std::string error = units.load(file.name());
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
        return error.empty();
    }();
    fuzzCheck(loaded, "model loaded");
    return units;
}

// The device behind the trace of transport: one of each kind, a path that needs escaping.
const UpstreamEndpoint& device(int transport) {
    static const char* const ENDPOINTS[TRANSPORTS] = {
        "udp://[::1]:5020", "rtu-over-tcp://localhost:5021",
        "rtu:/dev/serial/by-id/usb-\"FTDI\"\\port1:9600:8N2", "ascii:/dev/ttyUSB0",
        "tcp://127.0.0.1"};
    static UpstreamEndpoint endpoints[TRANSPORTS];
    UpstreamEndpoint& endpoint = endpoints[transport];
    std::string error;
    if (endpoint.host.empty() && endpoint.device.empty())
        fuzzCheck(UpstreamEndpoint::parse(ENDPOINTS[transport], endpoint, error),
                  "a fixed endpoint did not parse");
    return endpoint;
}

FuzzTracedFormat& traceFor(int transport, bool json, bool withModel) {
    static std::unique_ptr<FuzzTracedFormat> traces[TRANSPORTS][2][2];
    std::unique_ptr<FuzzTracedFormat>& trace = traces[transport][json ? 1 : 0][withModel ? 1 : 0];
    // An idle time-out with a fraction of a second, as -c allows none but the CLOSE
    // line must still show one right.
    if (!trace) {
        static RuleTexts rules;
        trace = std::make_unique<FuzzTracedFormat>(PROTOCOLS[transport], json, "1-247", 2500);
        trace->setFaultInjector(&rules);
        trace->setUpstream(device(transport), 1000);
        if (withModel) trace->setModel(&model());
    }
    return *trace;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every reason and fault kind, those added later too.
    static const int dropReasons = namedCount(dropReasonName);
    static const int closeReasons = namedCount(closeReasonName);
    static const int faultKinds = namedCount(faultKindName);
    static const int refusals = namedCount(replyRefusalName);
    static const int linkEvents = namedCount(upstreamLinkName);
    if (size == 0) return 0;
    const int transport = (data[0] & 7) % TRANSPORTS;
    FuzzTracedFormat& trace = traceFor(transport, (data[0] & 8) != 0, (data[0] & 16) != 0);
    const std::size_t maxFrame =
        PROTOCOLS[transport] == PROTOCOL_ASCII ? MAX_ASCII_FRAME : MAX_BINARY_FRAME;
    Reader input(data + 1, size - 1);

    for (int event = 0; event < MAX_EVENTS && !input.empty(); ++event) {
        const std::uint8_t kind = input.byte() % 16;
        const std::uint8_t parameter = input.byte();
        const std::uint8_t facts = input.byte();
        const int slot = input.byte() % 34 - 1;
        const unsigned value = input.word();
        std::size_t length = input.word();
        if (length > maxFrame) length = maxFrame;

        sockaddr_in peer4{};
        sockaddr_in6 peer6{};
        FrameEndpoint endpoint;
        endpoint.slot = slot;
        switch (facts & 3) {
            case 1:
                peer4.sin_family = AF_INET;
                peer4.sin_port = htons(static_cast<std::uint16_t>(value));
                peer4.sin_addr.s_addr = htonl(INADDR_LOOPBACK + value);
                endpoint.peer = reinterpret_cast<const sockaddr*>(&peer4);
                break;
            case 2:
                peer6.sin6_family = AF_INET6;
                peer6.sin6_port = htons(static_cast<std::uint16_t>(value));
                endpoint.peer = reinterpret_cast<const sockaddr*>(&peer6);
                break;
            case 3:
                endpoint.device = DEVICE;
                break;
            default:
                break;
        }
        if ((facts & 4) != 0) endpoint.silenceUs = static_cast<std::int64_t>(value) * 37;
        if ((facts & 8) != 0) endpoint.frameTimeoutUs = value;
        if ((facts & 16) != 0) endpoint.skippedBytes = value;
        if ((facts & 32) != 0) endpoint.wireLength = MAX_BINARY_FRAME + 1 + value;
        endpoint.unframed = (facts & 64) != 0;

        std::size_t got = 0;
        const std::uint8_t* bytes = input.take(length, &got);
        if (peer6.sin6_family == AF_INET6) {
            std::size_t addressBytes = 0;
            const std::uint8_t* address = input.take(sizeof peer6.sin6_addr, &addressBytes);
            std::memcpy(&peer6.sin6_addr, address, addressBytes);
        }

        switch (kind) {
            case 0:
                trace.frameReceived(endpoint, bytes, got);
                break;
            case 1:
                trace.frameDropped(endpoint, static_cast<DropReason>(parameter % dropReasons),
                                   bytes, got);
                break;
            case 2:
                trace.replySent(endpoint, bytes, got, (parameter & 1) == 0);
                break;
            case 3:
                trace.connectionOpened(endpoint);
                break;
            case 4:
                trace.connectionClosed(endpoint,
                                       static_cast<CloseReason>(parameter % closeReasons));
                break;
            case 5:
                trace.connectionsFull();
                break;
            case 6:
                // The signal handler only notes the request; the cycle's end writes the line.
                std::raise(SIGUSR1);
                trace.expectLine();
                trace.expectLine();  // DEV_COUNTERS: every trace here has a device
                trace.endCycle();
                break;
            case 8: {
                FaultAction action;
                action.kind = static_cast<FaultAction::Kind>(parameter % faultKinds);
                action.value = static_cast<std::int32_t>(value) - 1000;
                action.delayMs = value;
                action.rule = slot;
                trace.faultInjected(endpoint, action);
                break;
            }
            case 9:
                trace.replyHeld(endpoint, value * 1000U);
                break;
            case 10:
                trace.datagramsLost(value);
                break;
            case 11:
                trace.upstreamRequestSent(value, bytes, got);
                break;
            case 12:
                trace.upstreamReplyReceived(value, bytes, got, value * 1000003ULL);
                break;
            case 13:
                trace.upstreamReplyRefused(static_cast<ReplyRefusal>(parameter % refusals), bytes,
                                           got);
                break;
            case 14:
                trace.upstreamTimeout(value);
                break;
            case 15:
                trace.upstreamLink(static_cast<UpstreamLinkEvent>(parameter % linkEvents));
                break;
            default:
                trace.endCycle();
                break;
        }
    }
    trace.check();
    return 0;
}
