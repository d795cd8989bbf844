/*
 * Checks UpstreamEndpoint::parse against a table of accepted endpoint texts and a list of refused
 * ones. Each accepted text must yield its transport, its host and port or its serial device and
 * settings, and a describe() string with every default spelled out. Each refused text must make
 * parse return false with a non-empty, single-line error.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/upstream/UpstreamEndpoint.h"

using Transport = UpstreamEndpoint::Transport;

// One accepted text and what parsing must give; the fields that do not apply to its transport are
// not checked.
struct GoodEndpoint {
    const char* text;
    Transport transport;
    const char* where;   // host or device
    int port;            // IP transports
    int baud;            // serial transports
    const char* format;  // serial transports: data bits, parity, stop bits
    const char* described;
};

TEST(UpstreamEndpoint, ParsesEveryTransportWithItsDefaults) {
    // Omitted parts take defaults: port 502 for tcp and udp, and 19200 baud with 8E1 for RTU or
    // 7E1 for ASCII. rtu-over-tcp gets no default port, so it appears among the refusals without
    // one. Brackets around an IPv6 host are stripped from host and put back by describe().
    const GoodEndpoint cases[] = {
        {"tcp://plc.local", Transport::TCP, "plc.local", 502, 0, "", "tcp://plc.local:502"},
        {"tcp://10.0.0.7:1502", Transport::TCP, "10.0.0.7", 1502, 0, "", "tcp://10.0.0.7:1502"},
        {"tcp://[::1]", Transport::TCP, "::1", 502, 0, "", "tcp://[::1]:502"},
        {"udp://[fe80::1]:65535", Transport::UDP, "fe80::1", 65535, 0, "", "udp://[fe80::1]:65535"},
        {"udp://127.0.0.1", Transport::UDP, "127.0.0.1", 502, 0, "", "udp://127.0.0.1:502"},
        {"rtu-over-tcp://gw:4001", Transport::RTU_OVER_TCP, "gw", 4001, 0, "",
         "rtu-over-tcp://gw:4001"},
        {"rtu:/dev/ttyUSB0", Transport::RTU, "/dev/ttyUSB0", 0, 19200, "8E1",
         "rtu:/dev/ttyUSB0:19200:8E1"},
        {"rtu:/dev/ttyS1:9600:8N2", Transport::RTU, "/dev/ttyS1", 0, 9600, "8N2",
         "rtu:/dev/ttyS1:9600:8N2"},
        {"ascii:/dev/ttyS0", Transport::ASCII, "/dev/ttyS0", 0, 19200, "7E1",
         "ascii:/dev/ttyS0:19200:7E1"},
        {"ascii:/dev/pts/4:115200:7O1", Transport::ASCII, "/dev/pts/4", 0, 115200, "7O1",
         "ascii:/dev/pts/4:115200:7O1"},
    };
    for (const GoodEndpoint& c : cases) {
        SCOPED_TRACE(c.text);
        UpstreamEndpoint endpoint;
        std::string error;
        ASSERT_TRUE(UpstreamEndpoint::parse(c.text, endpoint, error)) << error;
        EXPECT_EQ(endpoint.transport, c.transport);
        EXPECT_EQ(endpoint.describe(), c.described);
        if (endpoint.isSerial()) {
            EXPECT_EQ(endpoint.device, c.where);
            EXPECT_EQ(endpoint.baudRate, c.baud);
            // Rebuilds the format from its three fields, so data bits 8, parity E and stop bits 1
            // give 8E1.
            const std::string format = std::to_string(endpoint.dataBits) + endpoint.parity +
                                       std::to_string(endpoint.stopBits);
            EXPECT_EQ(format, c.format);
        } else {
            EXPECT_EQ(endpoint.host, c.where);
            EXPECT_EQ(endpoint.port, c.port);
        }
    }
}

TEST(UpstreamEndpoint, RefusesWhatDoesNotParseWithOneLineReason) {
    // Covers empty and bare text, unknown or wrongly cased schemes, missing or out-of-range ports
    // (0 and 65536), broken IPv6 brackets, a path after the host, a bad baud rate, data bits,
    // parity or stop bits, and trailing parts.
    const char* const cases[] = {
        "",
        "502",
        "http://plc:80",
        "tcp:/plc",
        "TCP://plc",
        "tcp://",
        "tcp://:502",
        "tcp://plc:",
        "tcp://plc:0",
        "tcp://plc:65536",
        "tcp://plc:50x",
        "tcp://plc:-1",
        "tcp://[::1",
        "tcp://[::1]x",
        "tcp://[]:502",
        "tcp://a/b",
        "rtu-over-tcp://gw",
        "rtu:",
        "rtu::9600",
        "rtu:/dev/ttyS0:",
        "rtu:/dev/ttyS0:12345",
        "rtu:/dev/ttyS0:9600:",
        "rtu:/dev/ttyS0:9600:9N1",
        "rtu:/dev/ttyS0:9600:8X1",
        "rtu:/dev/ttyS0:9600:8N3",
        "rtu:/dev/ttyS0:9600:8N1x",
        "ascii:/dev/ttyS0:9600:8N1:more",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        UpstreamEndpoint endpoint;
        std::string error;
        EXPECT_FALSE(UpstreamEndpoint::parse(text, endpoint, error));
        EXPECT_FALSE(error.empty());
        // The reason must fit on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}
