/*
 * Exchanges one device's datagrams over a connected UDP socket once IpDeviceLink's connect logic
 * has the link UP. Each received datagram goes whole to DeviceLink::take as one reply. An ICMP
 * refusal ends only the exchange, and other socket errors drop the socket.
 */
#include "app/upstream/DatagramLink.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

DatagramLink::DatagramLink(std::unique_ptr<DeviceFraming> deviceFraming,
                           const IpSocketAddress& deviceAddress)
    : IpDeviceLink(std::move(deviceFraming), deviceAddress, SOCK_DGRAM, 0) {}

void DatagramLink::pump(bool ready, const timespec& now, LinkEvents& events) {
    // Nothing is read until the link is UP and the socket is readable.
    if (!keepConnected(ready, now, events) || !ready) return;
    const ssize_t n = recv(socket.get(), received, sizeof received, MSG_DONTWAIT);
    if (n >= 0) {
        take(received, static_cast<std::size_t>(n), events);
    } else if (errno == ECONNREFUSED) {
        // The socket stays open and the link UP; only the exchange on the line ends.
        endExchange(now);
        events.linkEvent(UpstreamLinkEvent::UNREACHABLE);
    } else if (errno != EAGAIN && errno != EINTR) {
        dropConnection(UpstreamLinkEvent::LOST, events);
    }
}

bool DatagramLink::write(const std::uint8_t bytes[], std::size_t length, const timespec& /*now*/,
                         LinkEvents& events) {
    if (::send(socket.get(), bytes, length, MSG_DONTWAIT) == static_cast<ssize_t>(length)) {
        return true;
    }
    // ECONNREFUSED here reports an ICMP refusal of an earlier datagram.
    events.linkEvent(errno == ECONNREFUSED ? UpstreamLinkEvent::UNREACHABLE
                                           : UpstreamLinkEvent::LOST);
    return false;
}
