#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "net/TlsConnections.h"

namespace {

// A slot the server never hands out reaches no session: each call fails, none touches
// memory beyond the table.
TEST(TlsConnections, SlotsOutOfRangeFailEveryCall) {
    TlsConnections layer;
    std::uint8_t bytes[4] = {};
    for (const int slot : {-1, TlsConnections::MAX_SLOTS, 1000}) {
        EXPECT_FALSE(layer.begin(slot, 0)) << slot;
        EXPECT_EQ(layer.handshake(slot), ConnectionLayer::Handshake::FAILED) << slot;
        EXPECT_STRNE(layer.failureText(slot), "") << slot;
        errno = 0;
        EXPECT_EQ(layer.receive(slot, bytes, sizeof bytes), -1) << slot;
        EXPECT_EQ(errno, EBADF) << slot;
        EXPECT_EQ(layer.send(slot, bytes, sizeof bytes), -1) << slot;
        EXPECT_FALSE(layer.hasPending(slot)) << slot;
        EXPECT_STREQ(layer.peerSubject(slot), "") << slot;
        EXPECT_EQ(layer.peerRole(slot), nullptr) << slot;
        layer.end(slot);
    }
}

}  // namespace
