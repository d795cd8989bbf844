#include "serial/SerialPort.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "engine/DeadlineTimer.h"

namespace {

struct BaudRateEntry {
    std::int64_t rate;
    speed_t speed;
};

constexpr BaudRateEntry BAUD_RATES[] = {
    {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},   {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400}, {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
};

// Pause between two polls of the line status while the last character is shifted out.
constexpr useconds_t TRANSMITTER_POLL_US = 100;

// select() with the time left on a deadline. The timer may round the microseconds up to
// a full second without carrying; carry here so that select never sees tv_usec >= 10^6.
timeval timeLeft(const DeadlineTimer& timer) {
    timeval tv{};
    timer.remainingTimeval(&tv);
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += tv.tv_usec / 1000000;
        tv.tv_usec %= 1000000;
    }
    return tv;
}

enum class Readiness { READABLE, WRITABLE };

// One select() on fd: 1 ready, 0 time-out, -1 failure (errno set).
int waitReady(int fd, Readiness readiness, timeval* timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    if (readiness == Readiness::READABLE) return select(fd + 1, &set, nullptr, nullptr, timeout);
    return select(fd + 1, nullptr, &set, nullptr, timeout);
}

// Whether the line has hung up (a closed pty master, an unplugged USB adapter), asked
// without waiting. A terminal with VMIN 0 reads 0 bytes both when its line has hung up and
// when another reader of the same device took the byte that made it readable; only a
// hang-up is reported as POLLHUP.
bool lineHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

SerialPort::~SerialPort() { close(); }

SerialStatus SerialPort::open(const char* devicePath) {
    if (isOpen()) close();

    const int newFd = ::open(devicePath, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (newFd < 0) {
        if (errno == ENOENT) return SP_ERR_NO_PORT;
        if (errno == EACCES) return SP_ERR_ACCESS;
        return SP_ERR_IO;
    }
    // fd_set cannot describe a descriptor beyond FD_SETSIZE; select on it would write
    // past the set.
    if (newFd >= FD_SETSIZE) {
        ::close(newFd);
        return SP_ERR_IO;
    }
    if (!isatty(newFd)) {
        ::close(newFd);
        return SP_ERR_NO_PORT;
    }
    // Two programs reading one line take each other's bytes, so the device is refused
    // like a busy one while another program holds it. Serial tools commonly take this
    // advisory lock; unlike TIOCEXCL it holds back root as well. It goes with the
    // descriptor, so closing the port releases it. A device that cannot be locked at all
    // is used without the lock.
    if (flock(newFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(newFd);
        return SP_ERR_IO;
    }
    if (tcgetattr(newFd, &savedTermios) != 0) {
        ::close(newFd);
        return SP_ERR_IO;
    }
    fd = newFd;

    // Low latency makes the driver hand each received character over at once instead of
    // batching them, which the RTU receiver needs to time the gaps between characters.
    // Drivers without the request (pseudo-terminals, many USB adapters) are left alone.
    serial_struct serial{};
    serialFlagsSaved = false;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        savedSerialFlags = serial.flags;
        serialFlagsSaved = true;
        serial.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &serial);
    }

    (void)tcflush(fd, TCIOFLUSH);
    return config(DEFAULT_BAUD_RATE, DEFAULT_DATA_BITS, DEFAULT_STOP_BITS, PARITY_CODE_NONE,
                  FLOW_CONTROL_NONE);
}

SerialStatus SerialPort::makeLineSettings(termios& settings, std::int64_t newBaudRate, int dataBits,
                                          int stopBits, int parity, int newFlowControl) {
    speed_t speed = B0;
    bool known = false;
    for (const BaudRateEntry& entry : BAUD_RATES) {
        if (entry.rate == newBaudRate) {
            speed = entry.speed;
            known = true;
            break;
        }
    }
    if (!known) return SP_ERR_PARAM;

    termios t = settings;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return SP_ERR_PARAM;

    cfmakeraw(&t);
    t.c_oflag &= ~tcflag_t{OPOST};
    t.c_lflag &=
        ~tcflag_t{ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH | TOSTOP | IEXTEN};
    // Reads never wait in the driver: every wait is a select() with its own time-out.
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 0;
    t.c_iflag &= ~tcflag_t{IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL};

    switch (dataBits) {
        case 7:
        case 8:
            t.c_cflag &= ~tcflag_t{CSIZE | HUPCL};
            t.c_cflag |= (dataBits == 7 ? CS7 : CS8) | CREAD | CLOCAL;
            break;
        default:
            return SP_ERR_PARAM;
    }

    switch (stopBits) {
        case 1:
            t.c_cflag &= ~tcflag_t{CSTOPB};
            break;
        case 2:
            t.c_cflag |= CSTOPB;
            break;
        default:
            return SP_ERR_PARAM;
    }

    // IGNPAR stays as the device had it.
    switch (parity) {
        case PARITY_CODE_NONE:
            t.c_cflag &= ~tcflag_t{PARENB | PARODD};
            t.c_iflag &= ~tcflag_t{INPCK};
            break;
        case PARITY_CODE_ODD:
            t.c_cflag |= PARENB | PARODD;
            t.c_iflag |= INPCK;
            break;
        case PARITY_CODE_EVEN:
            t.c_cflag |= PARENB;
            t.c_cflag &= ~tcflag_t{PARODD};
            t.c_iflag |= INPCK;
            break;
        default:
            return SP_ERR_PARAM;
    }

    switch (newFlowControl) {
        case FLOW_CONTROL_NONE:
            t.c_iflag &= ~tcflag_t{IXON | IXOFF};
            t.c_cflag &= ~tcflag_t{CRTSCTS};
            break;
        case FLOW_CONTROL_RTS_CTS:
            t.c_iflag &= ~tcflag_t{IXON | IXOFF};
            t.c_cflag |= CRTSCTS;
            break;
        default:
            return SP_ERR_PARAM;
    }

    settings = t;
    return SP_OK;
}

SerialStatus SerialPort::config(std::int64_t newBaudRate, int dataBits, int stopBits, int parity,
                                int newFlowControl) {
    if (!isOpen()) return SP_ERR_NOT_OPEN;
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return SP_ERR_IO;
    const SerialStatus status =
        makeLineSettings(settings, newBaudRate, dataBits, stopBits, parity, newFlowControl);
    if (status != SP_OK) return status;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) return SP_ERR_PARAM;
    // The table holds only rates that fit 32 bits.
    baudRate = static_cast<std::int32_t>(newBaudRate);
    flowControl = newFlowControl;
    return SP_OK;
}

void SerialPort::close() {
    if (!isOpen()) return;
    (void)tcflush(fd, TCIOFLUSH);
    if (serialFlagsSaved) {
        serial_struct serial{};
        if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags = savedSerialFlags;
            (void)ioctl(fd, TIOCSSERIAL, &serial);
        }
    }
    (void)tcsetattr(fd, TCSANOW, &savedTermios);
    ::close(fd);
    fd = -1;
    serialFlagsSaved = false;
}

SerialStatus SerialPort::flush() {
    if (!isOpen()) return SP_ERR_NOT_OPEN;
    return tcflush(fd, TCIOFLUSH) == 0 ? SP_OK : SP_ERR_IO;
}

SerialStatus SerialPort::writeTimed(const std::uint8_t* buffer, std::size_t length,
                                    std::uint64_t timeoutMs) {
    if (!isOpen()) return SP_ERR_NOT_OPEN;
    const DeadlineTimer timer(timeoutMs);
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, buffer + written, length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            if (written == length) return SP_OK;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return SP_ERR_IO;
        for (;;) {
            if (timer.isExpired()) return SP_ERR_TIMEOUT;
            timeval tv = timeLeft(timer);
            const int ready = waitReady(fd, Readiness::WRITABLE, &tv);
            if (ready > 0) break;
            if (ready == 0) return SP_ERR_TIMEOUT;
            if (errno != EINTR) return SP_ERR_IO;
        }
    }
    return SP_OK;
}

SerialStatus SerialPort::readTimed(std::uint8_t* buffer, std::size_t length,
                                   std::uint64_t timeoutMs) {
    if (!isOpen()) return SP_ERR_NOT_OPEN;
    const DeadlineTimer timer(timeoutMs);
    std::size_t received = 0;
    while (received < length) {
        const ssize_t n = ::read(fd, buffer + received, length - received);
        if (n > 0) {
            received += static_cast<std::size_t>(n);
            if (received == length) return SP_OK;
        }
        // A terminal in raw mode with VMIN 0 reads 0 bytes when nothing is waiting, and
        // also once its line has hung up.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return SP_ERR_IO;
        if (n == 0 && lineHungUp(fd)) return SP_ERR_IO;
        for (;;) {
            if (timer.isExpired()) return SP_ERR_TIMEOUT;
            timeval tv = timeLeft(timer);
            const int ready = waitReady(fd, Readiness::READABLE, &tv);
            if (ready > 0) break;
            if (ready == 0) return SP_ERR_TIMEOUT;
            if (errno != EINTR) return SP_ERR_IO;
        }
    }
    return SP_OK;
}

SerialStatus SerialPort::readByteTimed(std::uint8_t* byte, std::int64_t timeoutUs) {
    if (!isOpen()) return SP_ERR_NOT_OPEN;
    if (timeoutUs < 0) timeoutUs = 0;
    // Linux select() leaves the time not yet waited in its time-out argument, so waiting
    // again after a signal or a wake-up without a byte keeps to the one time-out.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeoutUs % 1000000);
    for (;;) {
        const int ready = waitReady(fd, Readiness::READABLE, &tv);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return SP_ERR_IO;
        }
        if (ready == 0) return SP_ERR_TIMEOUT;
        ssize_t n = 0;
        do {
            n = ::read(fd, byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1) return SP_OK;
        // The device is gone.
        if (n < 0 && errno != EAGAIN) return SP_ERR_IO;
        // Readiness without data: another reader of the device took the byte, or the line
        // hung up. Only the hang-up ends the wait; otherwise wait again rather than spin
        // on read() until a byte comes, which could be never.
        if (lineHungUp(fd)) return SP_ERR_IO;
    }
}

SerialStatus SerialPort::waitTransmitterEmpty() {
    if (!isOpen()) return SP_ERR_NOT_OPEN;
    if (flowControl == FLOW_CONTROL_RTS_CTS) return SP_ERR_FLOW_CONTROL;
    if (tcdrain(fd) != 0) return SP_ERR_IO;
    // tcdrain returns once the driver's buffer is empty; the UART may still be shifting
    // out the last character, which an RS-485 transceiver must not cut off.
    const DeadlineTimer limit(TRANSMITTER_EMPTY_LIMIT_MS);
    for (;;) {
        unsigned int lineStatus = 0;
        if (ioctl(fd, TIOCSERGETLSR, &lineStatus) != 0) return SP_OK;
        if ((lineStatus & TIOCSER_TEMT) != 0) return SP_OK;
        if (limit.isExpired()) return SP_ERR_TIMEOUT;
        usleep(TRANSMITTER_POLL_US);
    }
}

SerialStatus SerialPort::raiseRts() { return setRts(true); }

SerialStatus SerialPort::lowerRts() { return setRts(false); }

SerialStatus SerialPort::setRts(bool raised) {
    if (!isOpen()) return SP_ERR_NOT_OPEN;
    if (flowControl == FLOW_CONTROL_RTS_CTS) return SP_ERR_FLOW_CONTROL;
    int bits = TIOCM_RTS;
    return ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? SP_OK : SP_ERR_IO;
}
