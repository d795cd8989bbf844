/*
 * Drives a device on a serial line: it opens and configures the line, reads bytes into received,
 * cuts them into replies for DeviceLink's take, and keeps in quiet the time when the line is next
 * free. pump is the single entry point. With no descriptor it opens the line when the link is
 * connecting or when the backoff is due. Otherwise it reads when select reported readiness, then
 * looks for whole frames. Every read, write or open failure goes through fail, which closes the
 * line, clears the buffer and arms the backoff.
 */
#include "app/upstream/SerialLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/upstream/AsciiFraming.h"
#include "app/upstream/RtuFraming.h"
#include "serial/FrameChecks.h"
#include "serial/SerialPort.h"

namespace {

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t NS_PER_MS = 1'000'000;
// Above 19200 baud the gap between frames is fixed rather than 3.5 characters.
constexpr std::int32_t FIXED_GAP_ABOVE_BAUD = 19200;
constexpr std::int64_t FIXED_GAP_NS = 1'750'000;

// Adds ns to from and carries whole seconds. For example, tv_nsec 900'000'000 plus 200'000'000
// gives 1'100'000'000, so one second is carried and 100'000'000 is left.
timespec later(const timespec& from, std::int64_t ns) {
    const std::int64_t total = from.tv_nsec + ns % NS_PER_SECOND;
    return timespec{static_cast<time_t>(from.tv_sec + ns / NS_PER_SECOND + total / NS_PER_SECOND),
                    static_cast<long>(total % NS_PER_SECOND)};
}

// Every transport other than ASCII gets RTU framing.
std::unique_ptr<DeviceFraming> framingFor(const UpstreamEndpoint& endpoint) {
    if (endpoint.transport == UpstreamEndpoint::Transport::ASCII) {
        return std::make_unique<AsciiFraming>();
    }
    return std::make_unique<RtuFraming>();
}

// Any parity letter other than E or O, N included, means no parity.
int parityCodeOf(char parity) {
    if (parity == 'E') return SerialPort::PARITY_CODE_EVEN;
    if (parity == 'O') return SerialPort::PARITY_CODE_ODD;
    return SerialPort::PARITY_CODE_NONE;
}

}  // namespace

SerialLink::SerialLink(const UpstreamEndpoint& endpoint, std::uint32_t turnaroundMs)
    : DeviceLink(framingFor(endpoint)),
      device(endpoint.device),
      baudRate(endpoint.baudRate),
      dataBits(endpoint.dataBits),
      stopBits(endpoint.stopBits),
      parityCode(parityCodeOf(endpoint.parity)),
      rtu(endpoint.transport == UpstreamEndpoint::Transport::RTU),
      turnaroundNs(static_cast<std::int64_t>(turnaroundMs) * NS_PER_MS) {
    broadcasts = true;
    // Start bit, data bits, parity bit, stop bits.
    const std::int64_t bits =
        1 + dataBits + (parityCode != SerialPort::PARITY_CODE_NONE ? 1 : 0) + stopBits;
    // For 8E1 at 19200 baud: 1+8+1+1 = 11 bits, so charNs = 11e9/19200 = 572'916 ns. A baud rate
    // of zero or less divides by 1 instead.
    charNs = bits * NS_PER_SECOND / (baudRate > 0 ? baudRate : 1);
    // At 19200 baud the gap is 572'916*7/2 = 2'005'206 ns, which is 3.5 characters. At 38400 baud
    // it is the fixed 1'750'000 ns.
    frameGapNs = baudRate > FIXED_GAP_ABOVE_BAUD ? FIXED_GAP_NS : charNs * 7 / 2;
}

SerialLink::~SerialLink() { close(); }

int SerialLink::descriptor(bool& forWriting) const {
    forWriting = false;
    return fd;
}

bool SerialLink::nextDue(timespec& due) const {
    if (fd == -1) {
        // A link still connecting is due at time zero, which is always past, so the next pump
        // opens it. A failed link waits for its backoff.
        due = linkState == State::CONNECTING ? timespec{} : backoff.due();
        return true;
    }
    // An RTU fragment needs a pump when its silence runs out, because no further byte may arrive
    // to wake select.
    if (rtu && count > 0) {
        due = later(lastByte, frameGapNs);
        return true;
    }
    return false;
}

void SerialLink::pump(bool ready, const timespec& now, LinkEvents& events) {
    if (fd == -1) {
        if (linkState == State::CONNECTING || backoff.isDue(now)) open(now, events);
        return;
    }
    if (ready) readLine(now, events);
    // readLine may have failed and closed the line.
    if (fd != -1) takeFrames(now, events);
}

void SerialLink::readLine(const timespec& now, LinkEvents& events) {
    // A full buffer from which no frame was cut is handed over whole, to be refused, so that
    // reading can go on.
    if (count == sizeof received) {
        // Noise longer than any frame: refused, and the line listened to afresh.
        take(received, count, events);
        count = 0;
    }
    const ssize_t n = ::read(fd, received + count, sizeof received - count);
    if (n > 0) {
        count += static_cast<std::size_t>(n);
        // Each run of bytes restarts the frame's silence and also pushes back the time the line
        // counts as busy.
        lastByte = now;
        quiet = later(now, frameGapNs);
        return;
    }
    // An empty non-blocking read or an interrupted one is not a fault; the next readiness retries.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A raw terminal reads 0 bytes both when nothing is waiting and once its line hung up.
    pollfd p{fd, POLLIN, 0};
    // A read error is always a loss of the line. A zero-byte read is a loss only when poll reports
    // hang-up, error or an invalid descriptor.
    if (n < 0 || (poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)) {
        fail(UpstreamLinkEvent::LOST, now, events);
    }
}

void SerialLink::takeFrames(const timespec& now, LinkEvents& events) {
    // frameEnd returns 0 until a whole frame is buffered. Each frame cut is removed and the rest
    // moved to the front, so all frames that arrived in one read are taken.
    if (!rtu) {
        for (std::size_t end = frameEnd(received, count); end > 0;
             end = frameEnd(received, count)) {
            take(received, end, events);
            count -= end;
            std::memmove(received, received + end, count);
        }
        return;
    }
    if (count == 0) return;
    // A reply as long as its function code says with a good CRC needs no silence to end it.
    std::size_t requestLength = 0;
    const std::uint8_t* request = requestFrame(requestLength);
    const int expected = ReplyCheck::expectedLength(request, requestLength, received, count);
    // For example, expected 5 completes at exactly 7 bytes with a matching CRC. A longer or
    // shorter buffer waits for the silence instead.
    const bool complete = expected > 0 &&
                          count == static_cast<std::size_t>(expected) + RTU_CRC_LENGTH &&
                          rtuCrcMatches(received, count);
    // Failing that, whatever has arrived is handed over once frameGapNs has passed since the last
    // byte, to be checked and possibly refused.
    if (complete || !DeadlineTimer::isBefore(now, later(lastByte, frameGapNs))) {
        take(received, count, events);
        count = 0;
    }
}

void SerialLink::endExchange(const timespec& now) {
    DeviceLink::endExchange(now);
    // Bytes of an abandoned reply are dropped, and the line rests a frame gap before the next
    // request.
    count = 0;
    quiet = later(now, frameGapNs);
}

bool SerialLink::write(const std::uint8_t bytes[], std::size_t length, const timespec& now,
                       LinkEvents& events) {
    // Bytes left over from before the request must not join its reply.
    count = 0;
    ssize_t n = 0;
    do {
        n = ::write(fd, bytes, length);
    } while (n < 0 && errno == EINTR);
    // A partial write counts as loss of the line, the same as an error.
    if (n != static_cast<ssize_t>(length)) {
        fail(UpstreamLinkEvent::LOST, now, events);
        return false;
    }
    // The line is busy while the frame is shifted out; then a broadcast's turnaround, or the
    // gap that ends the frame, before anything else may go.
    const bool broadcast = !awaitsReply();
    // For example, an 8-byte request at 19200 8E1 that awaits a reply gives 8*572'916 + 2'005'206
    // = 6'588'534 ns before the next frame may start.
    quiet = later(
        now, static_cast<std::int64_t>(length) * charNs + (broadcast ? turnaroundNs : frameGapNs));
    return true;
}

void SerialLink::open(const timespec& now, LinkEvents& events) {
    fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    // select() cannot watch a descriptor beyond FD_SETSIZE; another program's lock means
    // another master on the line.
    if (fd < 0 || fd >= FD_SETSIZE || !isatty(fd) ||
        (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) || tcgetattr(fd, &saved) != 0) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        fail(UpstreamLinkEvent::UNREACHABLE, now, events);
        return;
    }
    // Changes start from the device's own settings, which close puts back.
    settings = saved;
    if (SerialPort::makeLineSettings(settings, baudRate, dataBits, stopBits, parityCode,
                                     SerialPort::FLOW_CONTROL_NONE) != SP_OK ||
        tcsetattr(fd, TCSANOW, &settings) != 0) {
        close();
        fail(UpstreamLinkEvent::UNREACHABLE, now, events);
        return;
    }
    (void)tcflush(fd, TCIOFLUSH);
    linkState = State::UP;
    backoff.succeeded();
    // The next outage will be reported again.
    outageTold = false;
    count = 0;
    // The line is free for a request at once.
    quiet = now;
    events.linkEvent(UpstreamLinkEvent::REESTABLISHED);
}

void SerialLink::close() {
    if (fd == -1) return;
    (void)tcflush(fd, TCIOFLUSH);
    (void)tcsetattr(fd, TCSANOW, &saved);
    ::close(fd);
    fd = -1;
}

void SerialLink::fail(UpstreamLinkEvent why, const timespec& now, LinkEvents& events) {
    close();
    count = 0;
    // This calls the base endExchange, so quiet is not moved while the line is down.
    DeviceLink::endExchange(now);
    linkState = State::DOWN;
    backoff.failed(now);
    // UNREACHABLE is reported once per outage, so repeated failed opens stay quiet. LOST is
    // reported every time.
    if (why == UpstreamLinkEvent::LOST || !outageTold) events.linkEvent(why);
    outageTold = true;
}
