/*
 * Tests for MbusAsciiSlaveProtocol, with the test as master on one side of a pseudo-terminal. Each
 * fixture maps RegisterTable objects at addresses 1 to 3 and opens the slave side. exchange sends
 * text, serves one request and returns whatever reply arrives. Each case builds a fresh fixture,
 * so every error counter starts at zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "SerialTestSupport.h"
#include "serial/MbusAsciiSlaveProtocol.h"

namespace {

// An ASCII slave serving addresses 1 to 3 on the slave side of a pty; the test is the master.
struct AsciiSlaveOnPty {
    AsciiSlaveOnPty() {
        // Tables are indexed by slave address, so tables[0] is never mapped.
        for (int a = 1; a <= 3; ++a) EXPECT_EQ(server.mapDataTable(a, &tables[a]), 0);
        // Also the longest pause allowed between two characters.
        EXPECT_EQ(server.setMasterTimeout(100), 0);
        EXPECT_EQ(server.openSerial(pty.path(), 19200, 7, 1, 2), 0);
    }
    std::string exchange(const std::string& text) {
        pty.send(text);
        // serveOnce answers 0 even when the frame is dropped; a dropped frame shows up only as an
        // empty reply and a counter.
        EXPECT_EQ(server.serveOnce(), 0);
        return pty.receiveText(50);
    }

    PseudoTerminal pty;
    RegisterTable tables[4];
    MbusAsciiSlaveProtocol server;
};

// One read request to slave 1 and the reply RegisterTable gives to it, reused as the known-good
// exchange.
const std::string READ_REQUEST = ":010300000001FB\r\n";
const std::string READ_REPLY = ":0103021200E8\r\n";

}  // namespace

TEST(AsciiSlave, Frames) {
    using Counter = std::uint64_t (MbusSerialServerBase::*)() const;
    const struct {
        const char* name;
        std::string input;
        std::string reply;
        Counter counter;
    } cases[] = {
        {"CR LF", READ_REQUEST, READ_REPLY, nullptr},
        {"LF alone", ":010300000001FB\n", READ_REPLY, nullptr},
        {"CR among the digits", ":0103000\r00001FB\r\n", READ_REPLY, nullptr},
        {"noise before the colon", "\r\n01fb\x01\xFF" + READ_REQUEST, READ_REPLY, nullptr},
        {"odd last digit ignored", ":010300000001FB5\r\n", READ_REPLY, nullptr},
        {"second colon restarts", ":0103" + READ_REQUEST, READ_REPLY,
         &MbusSerialServerBase::getShortFrameCount},
        {"lower-case digits", ":010300000001fb\r\n", "",
         &MbusSerialServerBase::getInvalidCharCount},
        {"wrong LRC", ":010300000001FC\r\n", "", &MbusSerialServerBase::getChecksumErrorCount},
        {"address only", ":00\r\n", "", &MbusSerialServerBase::getChecksumErrorCount},
        {"no digits", ":\r\n", "", &MbusSerialServerBase::getChecksumErrorCount},
        {"514 digits", ":" + std::string(514, '0') + "\r\n", "",
         &MbusSerialServerBase::getOverlongFrameCount},
        {"cut off by the character time-out", ":0103", "",
         &MbusSerialServerBase::getShortFrameCount},
        {"other slave", ":050300000001F7\r\n", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsciiSlaveOnPty ascii;
        EXPECT_EQ(ascii.exchange(c.input), c.reply);
        const MbusSerialServerBase& s = ascii.server;
        // The sum proves that no counter other than the named one moved.
        EXPECT_EQ(s.getShortFrameCount() + s.getInvalidCharCount() + s.getChecksumErrorCount() +
                      s.getOverlongFrameCount(),
                  c.counter != nullptr ? 1u : 0u);
        if (c.counter != nullptr) EXPECT_EQ((s.*c.counter)(), 1u);

        // Whatever is left of a dropped frame is skipped up to the next colon.
        EXPECT_EQ(ascii.exchange(READ_REQUEST), READ_REPLY);
    }
}

TEST(AsciiSlave, BroadcastIsServedWithoutReply) {
    AsciiSlaveOnPty ascii;
    // A broadcast write reaches all three tables and gets no reply. It is still counted as one
    // received and one served request.
    EXPECT_EQ(ascii.exchange(":0006000900AB46\r\n"), "");
    for (int a = 1; a <= 3; ++a) {
        EXPECT_EQ(ascii.tables[a].writeCount, 1) << a;
        EXPECT_EQ(ascii.tables[a].lastWriteValue, 0x00AB) << a;
    }
    EXPECT_EQ(ascii.server.getReceivedRequestCount(), 1u);
    EXPECT_EQ(ascii.server.getServedRequestCount(), 1u);
}

TEST(AsciiSlave, LongestEchoFitsTheReply) {
    // A diagnostics echo of 253 bytes: the longest reply the slave sends.
    std::uint8_t frame[253] = {0x02, 0x08, 0x00, 0x00};
    for (int i = 4; i < 253; ++i) frame[i] = static_cast<std::uint8_t>(i);
    std::string text = ":";
    for (std::uint8_t b : frame) text += {hexHigh(b), hexLow(b)};
    const std::uint8_t lrc = computeLrc(frame, sizeof frame);
    text += {hexHigh(lrc), hexLow(lrc), '\r', '\n'};

    AsciiSlaveOnPty ascii;
    EXPECT_EQ(ascii.exchange(text), text);
}

TEST(AsciiSlave, HungUpLineIsAnIoError) {
    AsciiSlaveOnPty ascii;
    // Hanging up in the middle of a frame makes serveOnce fail with ERR_IO and counts one I/O
    // error.
    ascii.pty.send(std::string(":0103"));
    ascii.pty.closeMaster();
    EXPECT_EQ(ascii.server.serveOnce(), ERR_IO);
    EXPECT_EQ(ascii.server.getIoErrorCount(), 1u);
}
