#include "app/upstream/StreamLink.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

StreamLink::StreamLink(std::unique_ptr<DeviceFraming> deviceFraming,
                       const IpSocketAddress& deviceAddress, std::uint32_t connectTimeout)
    : IpDeviceLink(std::move(deviceFraming), deviceAddress, SOCK_STREAM, connectTimeout) {}

void StreamLink::pump(bool ready, const timespec& now, LinkEvents& events) {
    if (!keepConnected(ready, now, events) || !ready) return;
    const ssize_t n = recv(socket.get(), received + count, sizeof received - count, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        count = 0;
        dropConnection(UpstreamLinkEvent::LOST, events);
        return;
    }
    count += static_cast<std::size_t>(n);
    for (;;) {
        const std::size_t end = frameEnd(received, count);
        if (end == DeviceFraming::BROKEN || (end == 0 && count == sizeof received)) {
            take(received, count, events);  // refused, with the header's fault
            count = 0;
            dropConnection(UpstreamLinkEvent::FRAMING_BROKEN, events);
            return;
        }
        if (end == 0) return;
        take(received, end, events);
        count -= end;
        std::memmove(received, received + end, count);
    }
}

void StreamLink::endExchange(const timespec& now) {
    IpDeviceLink::endExchange(now);
    // Half a reply that never finished would frame the next one wrongly.
    count = 0;
}

bool StreamLink::write(const std::uint8_t bytes[], std::size_t length, const timespec& /*now*/,
                       LinkEvents& events) {
    count = 0;
    const ssize_t n = ::send(socket.get(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(length)) return true;
    // A request is far smaller than an idle connection's send buffer: a short write means
    // the device stopped reading.
    dropConnection(UpstreamLinkEvent::LOST, events);
    return false;
}
