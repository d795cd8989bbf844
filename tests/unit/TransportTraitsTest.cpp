/*
 * Checks that each transport row carries the kind number that its server class reports, and also
 * checks the TLS row and the fallback for PROTOCOL_NONE.
 */
#include <gtest/gtest.h>

#include "app/TransportTraits.h"
#include "net/MbusRtuOverTcpSlaveProtocol.h"
#include "net/MbusTcpSlaveProtocol.h"
#include "net/MbusUdpSlaveProtocol.h"
#include "serial/MbusAsciiSlaveProtocol.h"
#include "serial/MbusRtuSlaveProtocol.h"

namespace {

// Reads a server's transportKind by deriving a local class that makes the protected requestContext
// public and building it by default, so Server must be default-constructible.
template <class Server>
std::int32_t kindOf() {
    struct Exposed : Server {
        using Server::requestContext;
    };
    return Exposed().requestContext.transportKind;
}

}  // namespace

// The two numberings differ (UDP is 3 to the application, 4 to the tables): each row must
// name the kind that the server class of its transport reports.
TEST(TransportTraits, KindsAreThoseOfTheServerClasses) {
    EXPECT_EQ(transportTraits(PROTOCOL_RTU).transportKind, kindOf<MbusRtuSlaveProtocol>());
    EXPECT_EQ(transportTraits(PROTOCOL_ASCII).transportKind, kindOf<MbusAsciiSlaveProtocol>());
    EXPECT_EQ(transportTraits(PROTOCOL_TCP).transportKind, kindOf<MbusTcpSlaveProtocol>());
    EXPECT_EQ(transportTraits(PROTOCOL_UDP).transportKind, kindOf<MbusUdpSlaveProtocol>());
    EXPECT_EQ(transportTraits(PROTOCOL_RTU_OVER_TCP).transportKind,
              kindOf<MbusRtuOverTcpSlaveProtocol>());
    // The TLS row reports the same kind as plain TCP.
    EXPECT_EQ(transportTraits(PROTOCOL_TCP, true).transportKind, kindOf<MbusTcpSlaveProtocol>());
}

TEST(TransportTraits, SecureRowAndUnresolvedProtocol) {
    const TransportTraits& tls = transportTraits(PROTOCOL_TCP, true);
    EXPECT_STREQ(tls.word, "tls");
    EXPECT_EQ(tls.defaultPort, 802);
    EXPECT_TRUE(tls.hasMbapHeader());
    // PROTOCOL_NONE resolves to the TCP row object itself, compared by address.
    EXPECT_EQ(&transportTraits(PROTOCOL_NONE), &transportTraits(PROTOCOL_TCP));
    EXPECT_FALSE(isSerialProtocol(PROTOCOL_NONE));
    EXPECT_TRUE(isSerialProtocol(PROTOCOL_ASCII));
}
