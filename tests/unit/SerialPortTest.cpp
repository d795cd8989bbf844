/*
 * Checks SerialPort at two levels. makeLineSettings is tested as a pure function on termios values
 * that start from cookedSettings, where every flag the raw line clears is set. open, config, timed
 * I/O, flushing and RTS handling are tested on real pseudo-terminals: the slave's termios is read
 * back with tcgetattr to see what the port applied and what close restored. Timed reads and writes
 * are checked both for the status they return and for how long they take, including hang-ups, full
 * buffers and rival readers of the same device.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SerialTestSupport.h"
#include "serial/SerialPort.h"

namespace {

// Compares only the flag words, both speeds and the control characters, the fields these tests
// expect to be set or restored; other termios fields are ignored.
bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Settings as a terminal in cooked mode has them, with every flag the raw line clears set.
termios cookedSettings() {
    termios t{};
    // IGNPAR is set as well so that its survival through makeLineSettings can be checked.
    t.c_iflag = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IGNPAR;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | HUPCL | CRTSCTS | PARODD;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH | TOSTOP | IEXTEN;
    // VMIN 1, VTIME 5 and 1200 baud all differ from what the raw line uses, so a field the port
    // fails to set stands out.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    return t;
}

}  // namespace

// Each of the thirteen rates selects the matching B constant for both input and output speed. A
// rate outside this table, such as 14400, is refused in the tests below.
TEST(SerialPortSettings, EveryTableRateSelectsItsSpeed) {
    const struct {
        std::int64_t rate;
        speed_t speed;
    } rates[] = {{300, B300},      {600, B600},     {1200, B1200},     {1800, B1800},
                 {2400, B2400},    {4800, B4800},   {9600, B9600},     {19200, B19200},
                 {38400, B38400},  {57600, B57600}, {115200, B115200}, {230400, B230400},
                 {460800, B460800}};
    for (const auto& r : rates) {
        termios t = cookedSettings();
        ASSERT_EQ(SerialPort::makeLineSettings(t, r.rate, 8, 1, 0, 0), SP_OK) << r.rate;
        EXPECT_EQ(cfgetispeed(&t), r.speed) << r.rate;
        EXPECT_EQ(cfgetospeed(&t), r.speed) << r.rate;
    }
}

// Parity 0 is none, 1 sets PARENB with PARODD, and 2 sets PARENB alone; INPCK is on exactly when
// parity is. Flow control 1 adds CRTSCTS. For every framing the receiver is enabled, modem lines
// are ignored, hang-up on close is off and software flow control is cleared.
TEST(SerialPortSettings, RawLineWithRequestedFraming) {
    const struct {
        int dataBits, stopBits, parity, flowControl;
        tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
    } cases[] = {
        {7, 2, 2, 0, CS7 | CSTOPB | PARENB, PARODD | CRTSCTS, INPCK, IXON | IXOFF},
        {8, 1, 1, 0, CS8 | PARENB | PARODD, CSTOPB | CRTSCTS, INPCK, IXON | IXOFF},
        {8, 1, 0, 1, CS8 | CRTSCTS, CSTOPB | PARENB | PARODD, 0, INPCK | IXON | IXOFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataBits << " data, " << c.stopBits << " stop, parity "
                                        << c.parity << ", flow " << c.flowControl);
        termios t = cookedSettings();
        ASSERT_EQ(
            SerialPort::makeLineSettings(t, 19200, c.dataBits, c.stopBits, c.parity, c.flowControl),
            SP_OK);
        // CS7 and CS8 share the CSIZE field, so the size is compared under the mask rather than as
        // separate bits.
        EXPECT_EQ(t.c_cflag & CSIZE, c.cflagSet & CSIZE);
        EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
        EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
        EXPECT_EQ(t.c_cflag & HUPCL, 0u);
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
        // The raw line: no input or output translation, no line editing, no signals.
        EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL), 0u);
        EXPECT_EQ(t.c_iflag & IGNPAR, tcflag_t{IGNPAR}) << "IGNPAR stays as the device had it";
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(
            t.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH | TOSTOP | IEXTEN),
            0u);
        // With VMIN and VTIME both 0, a read returns at once with whatever is buffered, leaving
        // every wait to the port's timed calls.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

// Validation comes before any change: each bad rate, data bit count, stop bit count, parity or
// flow control leaves every compared field as it was. 9600 plus 2^32 would become 9600 if the rate
// were cut to 32 bits, so that case shows the full 64-bit value is checked.
TEST(SerialPortSettings, RejectedValueLeavesSettingsUntouched) {
    const struct {
        std::int64_t baudRate;
        int dataBits, stopBits, parity, flowControl;
    } cases[] = {{14400, 8, 1, 0, 0}, {0, 8, 1, 0, 0},
                 {-9600, 8, 1, 0, 0}, {9600 + (std::int64_t{1} << 32), 8, 1, 0, 0},
                 {9600, 9, 1, 0, 0},  {9600, 6, 1, 0, 0},
                 {9600, 8, 3, 0, 0},  {9600, 8, 0, 0, 0},
                 {9600, 8, 1, 3, 0},  {9600, 8, 1, -1, 0},
                 {9600, 8, 1, 0, 2}};
    for (const auto& c : cases) {
        termios t = cookedSettings();
        const termios before = t;
        EXPECT_EQ(SerialPort::makeLineSettings(t, c.baudRate, c.dataBits, c.stopBits, c.parity,
                                               c.flowControl),
                  SP_ERR_PARAM)
            << c.baudRate << " " << c.dataBits << " " << c.stopBits << " " << c.parity << " "
            << c.flowControl;
        EXPECT_TRUE(sameSettings(t, before));
    }
}

// A path that does not exist and a regular file both give SP_ERR_NO_PORT, so a file that opens but
// is no terminal is not taken as a port.
TEST(SerialPortOpen, PathsThatAreNoSerialDevice) {
    char file[] = "/tmp/kelvro-serial-XXXXXX";
    // mkstemp fills in the XXXXXX and creates the file; its descriptor is closed at once since
    // only the path is used.
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);

    SerialPort port;
    EXPECT_EQ(port.open("/dev/kelvro-no-such-device"), SP_ERR_NO_PORT);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.open(file), SP_ERR_NO_PORT);
    EXPECT_FALSE(port.isOpen());
    std::remove(file);
}

TEST(SerialPortOpen, DeviceWithoutPermissionIsAnAccessError) {
    PseudoTerminal pty;
    // Mode 0600 leaves access to the owner alone, so the outcome depends only on which user the
    // process runs as.
    ASSERT_EQ(chmod(pty.path(), 0600), 0);
    if (geteuid() != 0) {
        // Owned by us, so take our own permission away.
        ASSERT_EQ(chmod(pty.path(), 0), 0);
        SerialPort port;
        EXPECT_EQ(port.open(pty.path()), SP_ERR_ACCESS);
        EXPECT_FALSE(port.isOpen());
        return;
    }
    // Root is never refused: try as an unprivileged user in a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, since after setuid the process may no longer
        // change its group. Exit code 2 marks a failed drop and becomes a skip below.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        SerialPort port;
        const SerialStatus status = port.open(pty.path());
        // _exit leaves the forked copy without running exit handlers or flushing stdio buffers
        // shared with the parent. Exit code 0 means the open was refused with SP_ERR_ACCESS and
        // the port stayed closed.
        _exit(status == SP_ERR_ACCESS && !port.isOpen() ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    if (WEXITSTATUS(wstatus) == 2) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST(SerialPortOpen, OpensRaw8N1At9600AndCloseRestoresTheFoundSettings) {
    PseudoTerminal pty;
    termios found{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &found), 0);
    // The found settings are made to differ from raw 8N1 at 9600, so both the open and the restore
    // on close can be seen.
    cfsetispeed(&found, B2400);
    cfsetospeed(&found, B2400);
    found.c_lflag |= ICANON | ECHO;
    found.c_cc[VMIN] = 1;
    ASSERT_EQ(tcsetattr(pty.slaveFd(), TCSANOW, &found), 0);
    // Read back after setting, because the driver may not keep every requested value, and close
    // should restore what was really there.
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &found), 0);

    SerialPort port;
    // Opening with only a path gives 9600 baud, 8 data bits, no parity, one stop bit and no flow
    // control, in raw mode with VMIN 0.
    ASSERT_EQ(port.open(pty.path()), SP_OK);
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.getBaudRate(), 9600);
    EXPECT_EQ(port.getFlowControl(), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t{B9600});
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);

    // A refused setting changes nothing on the line; an accepted one is applied.
    const termios applied = t;
    // Neither 14400 baud nor 3 stop bits is accepted, and both refusals leave the line and the
    // reported baud rate unchanged.
    EXPECT_EQ(port.config(14400, 8, 1, 0, 0), SP_ERR_PARAM);
    EXPECT_EQ(port.config(19200, 8, 3, 0, 0), SP_ERR_PARAM);
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    EXPECT_TRUE(sameSettings(t, applied));
    EXPECT_EQ(port.getBaudRate(), 9600);
    EXPECT_EQ(port.config(115200, 8, 1, 0, 0), SP_OK);
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t{B115200});
    EXPECT_EQ(port.getBaudRate(), 115200);

    port.close();
    EXPECT_FALSE(port.isOpen());
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    EXPECT_TRUE(sameSettings(t, found));
    port.close();  // closing twice is harmless
}

TEST(SerialPortOpen, ReopenPutsBackTheFirstFoundSettingsOnClose) {
    PseudoTerminal pty;
    termios found{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &found), 0);
    {
        SerialPort port;
        ASSERT_EQ(port.open(pty.path()), SP_OK);
        // Reopening must save the settings found before the first open, not the raw ones.
        ASSERT_EQ(port.open(pty.path()), SP_OK);
    }  // the destructor closes
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    // The settings saved by the first open survive the second open, so close restores the ones
    // found before raw mode was applied.
    EXPECT_TRUE(sameSettings(t, found));
}

// The first open holds a lock on the device. A second SerialPort then gets SP_ERR_IO without
// touching the line, and it can take the lock only after the first closes.
TEST(SerialPortOpen, DeviceHeldByAnotherPortIsRefusedUntilItCloses) {
    PseudoTerminal pty;
    SerialPort first;
    ASSERT_EQ(first.open(pty.path()), SP_OK);
    pty.send(Bytes{0x42});

    SerialPort second;
    EXPECT_EQ(second.open(pty.path()), SP_ERR_IO);
    EXPECT_FALSE(second.isOpen());
    // The refused open left the line alone: the byte waiting for the first port is there.
    std::uint8_t b = 0;
    ASSERT_EQ(first.readByteTimed(&b, 1000000), SP_OK);
    EXPECT_EQ(b, 0x42);

    first.close();
    EXPECT_EQ(second.open(pty.path()), SP_OK);
    EXPECT_EQ(first.open(pty.path()), SP_ERR_IO) << "the lock changed hands";
}

// A default-constructed port answers every line operation with SP_ERR_NOT_OPEN.
TEST(SerialPortIo, EveryOperationNeedsAnOpenPort) {
    SerialPort port;
    std::uint8_t b = 0;
    const std::pair<const char*, std::function<SerialStatus()>> ops[] = {
        {"config", [&] { return port.config(9600, 8, 1, 0, 0); }},
        {"flush", [&] { return port.flush(); }},
        {"writeTimed", [&] { return port.writeTimed(&b, 1, 10); }},
        {"readTimed", [&] { return port.readTimed(&b, 1, 10); }},
        {"readByteTimed", [&] { return port.readByteTimed(&b, 10); }},
        {"waitTransmitterEmpty", [&] { return port.waitTransmitterEmpty(); }},
        {"raiseRts", [&] { return port.raiseRts(); }},
        {"lowerRts", [&] { return port.lowerRts(); }},
    };
    for (const auto& [name, op] : ops) EXPECT_EQ(op(), SP_ERR_NOT_OPEN) << name;
}

// readByteTimed takes microseconds. readTimed and writeTimed are given milliseconds here, as the
// full-buffer and hang-up tests show by their timings.
TEST(SerialPortIo, BytesBothWaysWithTimeouts) {
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), SP_OK);

    std::uint8_t b = 0;
    // A zero time-out with nothing waiting reports SP_ERR_TIMEOUT.
    EXPECT_EQ(port.readByteTimed(&b, 0), SP_ERR_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readByteTimed(&b, 150000), SP_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(150000));

    pty.send(Bytes{0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(port.readByteTimed(&b, 1000000), SP_OK);
    EXPECT_EQ(b, 0x11);
    std::uint8_t rest[3] = {};
    ASSERT_EQ(port.readTimed(rest, 3, 1000), SP_OK);
    EXPECT_EQ(Bytes(rest, rest + 3), (Bytes{0x22, 0x33, 0x44}));
    pty.send(Bytes{0x55});
    // readTimed needs the whole count: with one of two bytes available it times out rather than
    // returning a short read.
    EXPECT_EQ(port.readTimed(rest, 2, 50), SP_ERR_TIMEOUT) << "one byte of two";
    // Zero-length reads and writes succeed even with a zero time-out.
    EXPECT_EQ(port.readTimed(rest, 0, 0), SP_OK);

    Bytes out(300);
    // The cast wraps at 256, so the 300 bytes run 0 to 255 and then 0 to 43.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(port.writeTimed(out.data(), out.size(), 1000), SP_OK);
    EXPECT_EQ(pty.receive(), out);
    EXPECT_EQ(port.writeTimed(out.data(), 0, 0), SP_OK);
    EXPECT_EQ(pty.receive(20), Bytes{});

    // Flushing drops what the master sent and the slave has not read.
    pty.send(Bytes{0x66});
    ASSERT_EQ(port.flush(), SP_OK);
    // The byte sent before the flush is gone, so the read times out.
    EXPECT_EQ(port.readByteTimed(&b, 20000), SP_ERR_TIMEOUT);
}

TEST(SerialPortIo, WriteGivesUpWhenTheLineTakesNoMore) {
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), SP_OK);
    // The master never reads, so the pty's buffers fill up and stay full.
    const Bytes big(1 << 20, 0xA5);
    const auto start = std::chrono::steady_clock::now();
    // 1 MiB cannot fit in the pty's buffers, so writeTimed gives up after its 100 ms and reports
    // SP_ERR_TIMEOUT.
    EXPECT_EQ(port.writeTimed(big.data(), big.size(), 100), SP_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(SerialPortIo, HungUpLineIsAnIoError) {
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), SP_OK);
    pty.closeMaster();
    std::uint8_t b = 0;
    // A read on a line whose master side is closed reports SP_ERR_IO, not a time-out.
    EXPECT_EQ(port.readByteTimed(&b, 1000000), SP_ERR_IO);
}

TEST(SerialPortIo, BlockReadEndsAtAHangUp) {
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), SP_OK);
    pty.closeMaster();
    std::uint8_t buffer[2] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readTimed(buffer, sizeof buffer, 2000), SP_ERR_IO);
    // The hang-up ends the two-byte read well inside its 2000 ms time-out instead of leaving it
    // waiting for bytes that cannot come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// Other programs reading the same device wake up with the port for each byte and
// sometimes read it first; the port then finds nothing to read on a line that is fine.
TEST(SerialPortIo, AnotherReaderTakingTheByteIsNoIoError) {
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), SP_OK);

    // The pair's own slave descriptor serves the other readers. How often they win varies
    // widely with the scheduler: the test goes on until they have won often.
    constexpr int WANTED = 2000;
    // stop, taken and pty are captured by reference by the reader threads, so the threads are
    // stopped and joined before any of these go out of scope.
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 8; ++t) {
        others.emplace_back([&] {
            while (!stop) {
                pollfd p{pty.slaveFd(), POLLIN, 0};
                std::uint8_t b = 0;
                // Each thread polls in 5 ms slices and counts every byte it reads before the port
                // does.
                if (::poll(&p, 1, 5) > 0 && ::read(pty.slaveFd(), &b, 1) == 1) ++taken;
            }
        });
    }
    constexpr std::int64_t TIMEOUT_US = 500;
    int ioErrorAt = -1;
    int shortTimeouts = 0;
    // Up to 20000 bytes are sent one at a time, stopping early once the rivals have taken 2000 or
    // the port reports an I/O error.
    for (int i = 0; i < 20000 && taken < WANTED && ioErrorAt < 0; ++i) {
        pty.send(Bytes{static_cast<std::uint8_t>(i)});
        std::uint8_t b = 0;
        const auto start = std::chrono::steady_clock::now();
        const SerialStatus status = port.readByteTimed(&b, TIMEOUT_US);
        if (status == SP_ERR_IO) ioErrorAt = i;
        // A byte taken by another reader does not cut the wait short.
        if (status == SP_ERR_TIMEOUT &&
            std::chrono::steady_clock::now() - start < std::chrono::microseconds(TIMEOUT_US)) {
            ++shortTimeouts;
        }
    }
    stop = true;
    for (std::thread& t : others) t.join();
    EXPECT_EQ(ioErrorAt, -1) << "I/O error at byte " << ioErrorAt << ", " << taken
                             << " bytes taken by the others";
    EXPECT_EQ(shortTimeouts, 0);
    EXPECT_GE(taken.load(), WANTED) << "the others did not win the race often enough";
}

TEST(SerialPortIo, RtsAndTransmitterWaitDependOnFlowControl) {
    PseudoTerminal pty;
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), SP_OK);
    // A pty reports no line status: the wait ends right after the drain.
    EXPECT_EQ(port.waitTransmitterEmpty(), SP_OK);
    // Nor does it have an RTS line: the request itself fails.
    EXPECT_EQ(port.raiseRts(), SP_ERR_IO);

    // With RTS/CTS flow control, raising or lowering RTS and waiting on the transmitter are
    // refused with SP_ERR_FLOW_CONTROL. On this same pty raiseRts failed with SP_ERR_IO before, so
    // the flow control is checked ahead of the device.
    ASSERT_EQ(port.config(9600, 8, 1, 0, SerialPort::FLOW_CONTROL_RTS_CTS), SP_OK);
    EXPECT_EQ(port.getFlowControl(), 1);
    EXPECT_EQ(port.raiseRts(), SP_ERR_FLOW_CONTROL);
    EXPECT_EQ(port.lowerRts(), SP_ERR_FLOW_CONTROL);
    EXPECT_EQ(port.waitTransmitterEmpty(), SP_ERR_FLOW_CONTROL);
}
