/*
 * Checks behaviour shared by the serial Modbus servers: the order in which openSerial checks its
 * inputs, refusal of a second open, the RS-485 delay setter, and the exact line operations around
 * a reply. Opening is tested through AsciiServer, a thin subclass that exposes the stored port
 * name, on a pseudo-terminal whose termios is compared before and after each failed open. Reply
 * sequences run over a ScriptedLine attached with useLine, whose records give each operation with
 * its time-out, data and time.
 */
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "SerialTestSupport.h"
#include "serial/MbusAsciiSlaveProtocol.h"
#include "serial/MbusRtuSlaveProtocol.h"
#include "serial/MbusSerialServerBase.h"

namespace {

// The ASCII slave opens with the base's openSerial unchanged.
class AsciiServer : public MbusAsciiSlaveProtocol {
  public:
    // Exposes the port name openSerial stored, so tests can see that it is taken even when the
    // open fails.
    const char* masterAddress() const { return requestContext.masterAddress; }
};

// Which addresses get a table before the open: none, 1 only, or 0 and 1.
enum class Mapping { NONE, ONE, ZERO_AND_ONE };
// Which kind of path openSerial is given.
enum class Path { PTY, MISSING, REGULAR_FILE };

}  // namespace

// Each case fails at a different check, and together they show the order: tables, slave address 0,
// data bits, opening the device, and then baud rate, stop bits and parity. The last three are
// refused only after the pty has been opened, yet the line is left as found.
TEST(SerialServerOpen, ChecksInOrder) {
    char file[] = "/tmp/kelvro-serial-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);

    const struct {
        const char* name;
        Mapping mapping;
        Path path;
        std::int64_t baudRate;
        int dataBits, stopBits, parity;
        ResultCode expected;
    } cases[] = {
        {"no table", Mapping::NONE, Path::PTY, 9600, 8, 1, 0, ERR_NO_DATA_TABLE},
        // Refused even though other addresses are mapped, before the data bits are looked at.
        {"table at 0", Mapping::ZERO_AND_ONE, Path::PTY, 9600, 6, 1, 0, ERR_ILLEGAL_SLAVE_ADDRESS},
        // Refused before the device is tried: the path does not even exist.
        {"6 data bits", Mapping::ONE, Path::MISSING, 9600, 6, 1, 0, ERR_ILLEGAL_ARGUMENT},
        {"9 data bits", Mapping::ONE, Path::MISSING, 9600, 9, 1, 0, ERR_ILLEGAL_ARGUMENT},
        {"missing device", Mapping::ONE, Path::MISSING, 9600, 8, 1, 0, ERR_OPEN},
        {"regular file", Mapping::ONE, Path::REGULAR_FILE, 9600, 8, 1, 0, ERR_OPEN},
        {"14400 baud", Mapping::ONE, Path::PTY, 14400, 8, 1, 0, ERR_ILLEGAL_ARGUMENT},
        {"negative baud", Mapping::ONE, Path::PTY, -19200, 8, 1, 0, ERR_ILLEGAL_ARGUMENT},
        {"3 stop bits", Mapping::ONE, Path::PTY, 9600, 8, 3, 0, ERR_ILLEGAL_ARGUMENT},
        {"parity 3", Mapping::ONE, Path::PTY, 9600, 8, 1, 3, ERR_ILLEGAL_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PseudoTerminal pty;
        termios before{};
        ASSERT_EQ(tcgetattr(pty.slaveFd(), &before), 0);
        RegisterTable table;
        AsciiServer server;
        if (c.mapping != Mapping::NONE) ASSERT_EQ(server.mapDataTable(1, &table), 0);
        if (c.mapping == Mapping::ZERO_AND_ONE) ASSERT_EQ(server.mapDataTable(0, &table), 0);
        const char* path = c.path == Path::PTY       ? pty.path()
                           : c.path == Path::MISSING ? "/dev/kelvro-no-such-device"
                                                     : file;
        EXPECT_EQ(server.openSerial(path, c.baudRate, c.dataBits, c.stopBits, c.parity),
                  c.expected);
        EXPECT_FALSE(server.isOpen());
        // The port name is taken before any check.
        EXPECT_EQ(server.masterAddress(), path);
        termios after{};
        ASSERT_EQ(tcgetattr(pty.slaveFd(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "a failed open leaves the line as it was";
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
    std::remove(file);
}

TEST(SerialServerOpen, SecondOpenIsRefusedAndCloseAllowsANewOne) {
    PseudoTerminal pty;
    PseudoTerminal other;
    RegisterTable table;
    AsciiServer server;
    ASSERT_EQ(server.mapDataTable(7, &table), 0);
    // The ASCII server accepts 7 data bits with parity 2 at 19200 baud.
    ASSERT_EQ(server.openSerial(pty.path(), 19200, 7, 1, 2), 0);
    EXPECT_TRUE(server.isOpen());

    EXPECT_EQ(server.openSerial(other.path(), 4800, 8, 1, 0), ERR_ILLEGAL_STATE);
    EXPECT_TRUE(server.isOpen());
    EXPECT_EQ(server.masterAddress(), other.path()) << "only the name follows the second call";
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    // The refused second open leaves the first pty at the 19200 baud it was opened with.
    EXPECT_EQ(cfgetospeed(&t), speed_t{B19200});

    server.closeServer();
    EXPECT_FALSE(server.isOpen());
    // serveOnce on a closed server fails with ERR_ILLEGAL_STATE.
    EXPECT_EQ(server.serveOnce(), ERR_ILLEGAL_STATE);
    EXPECT_EQ(server.openSerial(other.path(), 4800, 8, 1, 0), 0);
    EXPECT_TRUE(server.isOpen());
}

// The delay accepts 0 to 100000. An open server still reports an out-of-range value as
// ERR_ILLEGAL_ARGUMENT, so the range is checked before the state.
TEST(SerialServerOpen, Rs485DelayOnlyWhileClosed) {
    PseudoTerminal pty;
    RegisterTable table;
    AsciiServer server;
    ASSERT_EQ(server.mapDataTable(1, &table), 0);
    EXPECT_EQ(server.setRs485Delay(100001), ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(server.setRs485Delay(100000), 0);
    EXPECT_EQ(server.setRs485Delay(0), 0);
    ASSERT_EQ(server.openSerial(pty.path(), 9600, 8, 1, 0), 0);
    EXPECT_EQ(server.setRs485Delay(100001), ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(server.setRs485Delay(100000), ERR_ILLEGAL_STATE);
}

// The line operations of a reply, in order. A pty has no RTS line, so the servers are
// run over a scripted line that records what they do.
TEST(SerialServerReply, LineOperationsInOrder) {
    using Op = ScriptedLine::Op;
    // RS-485 delay in milliseconds; RTS must stay up at least this long after the transmitter is
    // empty.
    constexpr std::uint32_t holdMs = 30;
    {
        SCOPED_TRACE("RTU in RS-485 mode");
        RegisterTable table;
        MbusRtuSlaveProtocol server;
        ASSERT_EQ(server.mapDataTable(1, &table), 0);
        ScriptedLine line;
        // setRs485Delay is refused while the line reports itself open, so the scripted line is
        // marked closed until the delay is set.
        line.open = false;
        server.useLine(&line);
        ASSERT_EQ(server.setRs485Delay(holdMs), 0);
        line.open = true;
        const Bytes request = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
        line.feed(request);
        // Trailing bytes after the frame: the reply waits until the line is quiet.
        line.feed({0xEE, 0xEE});
        ASSERT_EQ(server.serveOnce(), 0);

        const auto reply = line.replyRecords();
        // RTS rises only after the trailing bytes are drained and falls only after the transmitter
        // wait.
        const Op expected[] = {
            Op::FLUSH,   Op::READ, Op::READ, Op::READ, Op::RTS_UP, Op::WRITE, Op::WAIT_TRANSMITTER,
            Op::RTS_DOWN};
        ASSERT_EQ(reply.size(), std::size(expected));
        for (std::size_t i = 0; i < reply.size(); ++i) {
            EXPECT_EQ(reply[i].op, expected[i]) << "operation " << i;
        }
        // The trailing bytes are read and dropped until a read times out.
        EXPECT_TRUE(reply[1].delivered && reply[2].delivered);
        EXPECT_FALSE(reply[3].delivered);
        for (std::size_t i = 1; i <= 3; ++i) {
            // Each drain read waits at most frameTimeout, so the reply goes out only after one
            // frame time-out of silence.
            EXPECT_EQ(reply[i].timeoutUs, server.getFrameTimeout());
        }
        EXPECT_EQ(reply[5].written, withCrc({0x01, 0x03, 0x02, 0x12, 0x00}));
        EXPECT_GE(reply[7].at - reply[6].at, std::chrono::milliseconds(holdMs))
            << "RTS is held for the RS-485 delay after the transmitter is empty";
    }
    {
        SCOPED_TRACE("ASCII without RS-485");
        RegisterTable table;
        MbusAsciiSlaveProtocol server;
        ASSERT_EQ(server.mapDataTable(1, &table), 0);
        ScriptedLine line;
        server.useLine(&line);
        line.feed(toBytes(":010300000001FB\r\n"));
        ASSERT_EQ(server.serveOnce(), 0);

        // The ASCII server without RS-485 makes only three operations: no drain reads and no RTS
        // changes, just a flush, one write of the whole reply and the transmitter wait.
        const auto reply = line.replyRecords();
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply[0].op, Op::FLUSH);
        EXPECT_EQ(reply[1].op, Op::WRITE);
        EXPECT_EQ(reply[2].op, Op::WAIT_TRANSMITTER);
        EXPECT_EQ(reply[1].written, toBytes(":0103021200E8\r\n"));
    }
}
