/*
 * Parses an upstream endpoint string into an UpstreamEndpoint, writes it back in full, and
 * resolves its host. parse resets the output and matches the text against SCHEMES in order. It
 * hands the rest to parseSerial for rtu: and ascii:, or to parseHostPort for the IP schemes.
 * parseSerial uses takeNumber for the baud rate and parseFormat for the line format. Fields the
 * text leaves out keep the struct's defaults, so describe() shows them filled in.
 */
#include "app/upstream/UpstreamEndpoint.h"

#include <netdb.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// One accepted prefix, the transport it selects, and whether a port must follow the host.
struct Scheme {
    std::string_view prefix;
    UpstreamEndpoint::Transport transport;
    bool portRequired;
};

// Longest prefixes first: "rtu-over-tcp://" also starts with "rtu".
constexpr Scheme SCHEMES[] = {
    {"rtu-over-tcp://", UpstreamEndpoint::Transport::RTU_OVER_TCP, true},
    {"tcp://", UpstreamEndpoint::Transport::TCP, false},
    {"udp://", UpstreamEndpoint::Transport::UDP, false},
    {"rtu:", UpstreamEndpoint::Transport::RTU, false},
    {"ascii:", UpstreamEndpoint::Transport::ASCII, false},
};

// The rates a serial line can be set to.
constexpr std::int32_t BAUD_RATES[] = {300,   600,   1200,  1800,   2400,   4800,  9600,
                                       19200, 38400, 57600, 115200, 230400, 460800};

// A whole decimal number in min..max.
bool takeNumber(std::string_view text, std::uint32_t max, std::uint32_t& value) {
    const char* end = text.data() + text.size();
    const auto [next, failure] = std::from_chars(text.data(), end, value);
    // Empty text, a leading sign or other character, trailing text and values above max all fail.
    // For example, with max 65535, "502" passes, while "502x", "" and "70000" fail.
    return failure == std::errc() && next == end && !text.empty() && value <= max;
}

bool parseHostPort(std::string_view rest, bool portRequired, UpstreamEndpoint& out,
                   std::string& error) {
    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed IPv6 address: the host lies between the brackets and only ":PORT" may follow, so
    // "[::1]:1502" gives host ::1 and port 1502.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "IPv6 address without closing ]";
            return false;
        }
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "unexpected text after ]";
                return false;
            }
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // Otherwise the first colon splits host from port. An unbracketed IPv6 address like
        // fe80::1 is therefore cut to host fe80 and fails as a bad port.
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            hasPort = true;
        }
    }
    if (host.empty()) {
        error = "no host";
        return false;
    }
    // Slashes or stray brackets in the host, as in a path or a half-bracketed address, are
    // refused.
    if (host.find_first_of("/[]") != std::string_view::npos) {
        error = "bad host \"" + std::string(host) + "\"";
        return false;
    }
    out.host = std::string(host);
    if (!hasPort) {
        if (portRequired) {
            error = "no port (rtu-over-tcp://HOST:PORT)";
            return false;
        }
        // Without a port, out.port keeps the default set by the reset in parse.
        return true;
    }
    std::uint32_t port = 0;
    // Port 0 is refused, as is anything above 65535.
    if (!takeNumber(portText, 65535, port) || port == 0) {
        error = "bad port \"" + std::string(portText) + "\" (1 to 65535)";
        return false;
    }
    out.port = static_cast<std::uint16_t>(port);
    return true;
}

bool parseFormat(std::string_view format, UpstreamEndpoint& out, std::string& error) {
    // Exactly three characters: for example, "8N1" gives 8 data bits, parity 'N' and 1 stop bit.
    if (format.size() != 3 || (format[0] != '7' && format[0] != '8') ||
        std::strchr("NEO", format[1]) == nullptr || (format[2] != '1' && format[2] != '2')) {
        error = "bad line format \"" + std::string(format) + "\" (like 8E1: 7/8, N/E/O, 1/2)";
        return false;
    }
    out.dataBits = format[0] - '0';
    out.parity = format[1];
    out.stopBits = format[2] - '0';
    return true;
}

bool parseSerial(std::string_view rest, UpstreamEndpoint& out, std::string& error) {
    const std::size_t colon = rest.find(':');
    const std::string_view device = rest.substr(0, colon);
    if (device.empty()) {
        error = "no serial device";
        return false;
    }
    out.device = std::string(device);
    out.baudRate = UpstreamEndpoint::DEFAULT_BAUD_RATE;
    if (out.transport == UpstreamEndpoint::Transport::ASCII) {
        // ASCII defaults to 7 data bits; parity E and 1 stop bit come from the struct's defaults,
        // giving 7E1.
        out.dataBits = 7;
    }
    if (colon == std::string_view::npos) return true;
    std::string_view settings = rest.substr(colon + 1);
    const std::size_t next = settings.find(':');
    const std::string_view baudText = settings.substr(0, next);
    std::uint32_t baud = 0;
    bool known = false;
    // The 1'000'000 bound only keeps the number in range. The value must then equal one of
    // BAUD_RATES, so "14400" is refused.
    if (takeNumber(baudText, 1'000'000, baud)) {
        for (const std::int32_t rate : BAUD_RATES)
            known = known || rate == static_cast<std::int32_t>(baud);
    }
    if (!known) {
        error = "unsupported baud rate \"" + std::string(baudText) + "\"";
        return false;
    }
    out.baudRate = static_cast<std::int32_t>(baud);
    // The format after the baud rate is optional. Text after the format, as in "19200:8N1:x",
    // fails parseFormat's length check.
    if (next == std::string_view::npos) return true;
    return parseFormat(settings.substr(next + 1), out, error);
}

const char* prefixOf(UpstreamEndpoint::Transport transport) {
    for (const Scheme& scheme : SCHEMES) {
        // Each prefix views a whole string literal, so data() gives the full prefix as a C string.
        if (scheme.transport == transport) return scheme.prefix.data();
    }
    return "";
}

}  // namespace

bool UpstreamEndpoint::parse(const char* text, UpstreamEndpoint& out, std::string& error) {
    out = UpstreamEndpoint{};
    // A null text is treated as empty and ends in the unsupported-transport error.
    const std::string_view whole = text == nullptr ? std::string_view() : std::string_view(text);
    for (const Scheme& scheme : SCHEMES) {
        if (whole.substr(0, scheme.prefix.size()) != scheme.prefix) continue;
        out.transport = scheme.transport;
        const std::string_view rest = whole.substr(scheme.prefix.size());
        // isSerial reads the transport set just above.
        if (out.isSerial()) return parseSerial(rest, out, error);
        return parseHostPort(rest, scheme.portRequired, out, error);
    }
    error = "unsupported transport in \"" + std::string(whole) +
            "\" (tcp://, udp://, rtu-over-tcp://, rtu:, ascii:)";
    return false;
}

std::string UpstreamEndpoint::describe() const {
    std::string text = prefixOf(transport);
    if (isSerial()) {
        // For example, "rtu:/dev/ttyS0" alone is written back as "rtu:/dev/ttyS0:19200:8E1".
        text += device + ':' + std::to_string(baudRate) + ':' + std::to_string(dataBits) + parity +
                std::to_string(stopBits);
        return text;
    }
    // A host containing a colon is an IPv6 address, so it is bracketed again to keep the port
    // separable.
    if (host.find(':') != std::string::npos) {
        text += '[' + host + ']';
    } else {
        text += host;
    }
    return text + ':' + std::to_string(port);
}

std::string UpstreamEndpoint::resolve() {
    if (isSerial()) return "";
    // A non-zero result is a getaddrinfo error code, which gai_strerror turns into text.
    const int error = resolveHostAddress(host.c_str(), port, address);
    if (error == 0) return "";
    return "Cannot resolve device host " + host + ": " + gai_strerror(error);
}
