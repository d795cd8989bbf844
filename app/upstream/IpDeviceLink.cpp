/*
 * Runs the connection of an IP device link over a non-blocking socket. keepConnected, called from
 * a carrier's pump, starts a connect when one is due and completes or times out one under way. It
 * returns true only once the link is UP. failConnect and dropConnection close the socket. The
 * state they leave, DOWN or CONNECTING, decides whether the next try waits for the backoff or
 * comes at once.
 */
#include "app/upstream/IpDeviceLink.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

IpDeviceLink::IpDeviceLink(std::unique_ptr<DeviceFraming> deviceFraming,
                           const IpSocketAddress& deviceAddress, int socketType,
                           std::uint32_t connectTimeout)
    : DeviceLink(std::move(deviceFraming)),
      address(deviceAddress),
      type(socketType),
      connectTimeoutMs(connectTimeout) {}

int IpDeviceLink::descriptor(bool& forWriting) const {
    // A non-blocking connect under way completes when the socket turns writable.
    forWriting = linkState == State::CONNECTING;
    return socket.get();
}

bool IpDeviceLink::nextDue(timespec& due) const {
    if (linkState == State::UP) return false;
    // UP was handled above, so an open socket here means a connect is under way.
    if (socket.isValid()) {
        due = connectLimit.deadline();
    } else if (linkState == State::CONNECTING) {
        due = timespec{};  // the first try, or the one right after a loss: at once
    } else {
        due = backoff.due();
    }
    return true;
}

bool IpDeviceLink::keepConnected(bool ready, const timespec& now, LinkEvents& events) {
    if (!socket.isValid()) {
        // This pump only opens the socket; even a connect that succeeds at once leaves reading to
        // the next pump.
        if (linkState == State::CONNECTING || backoff.isDue(now)) startConnect(now, events);
        return false;
    }
    if (linkState == State::CONNECTING) {
        if (ready) {
            finishConnect(now, events);
        } else if (connectLimit.isExpiredAt(now)) {
            failConnect(now, events);
        }
        return false;
    }
    return true;
}

void IpDeviceLink::startConnect(const timespec& now, LinkEvents& events) {
    socket.reset(::socket(address.any.sa_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // select() cannot watch a descriptor beyond FD_SETSIZE.
    if (!socket.isValid() || socket.get() >= FD_SETSIZE) {
        failConnect(now, events);
        return;
    }
    if (type == SOCK_STREAM) {
        // A request is one small write that must leave at once.
        const int one = 1;
        (void)setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // A UDP connect, or a fast local TCP one, can finish at once without EINPROGRESS.
    if (::connect(socket.get(), &address.any, ipSocketAddressLength(address)) == 0) {
        connected(events);
    } else if (errno == EINPROGRESS) {
        linkState = State::CONNECTING;
        connectLimit.armFrom(now, connectTimeoutMs);
    } else {
        failConnect(now, events);
    }
}

void IpDeviceLink::finishConnect(const timespec& now, LinkEvents& events) {
    int error = 0;
    socklen_t length = sizeof error;
    // Once the socket is writable, SO_ERROR holds the outcome of the non-blocking connect.
    if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        failConnect(now, events);
        return;
    }
    connected(events);
}

void IpDeviceLink::connected(LinkEvents& events) {
    linkState = State::UP;
    backoff.succeeded();
    outageTold = false;
    events.linkEvent(UpstreamLinkEvent::REESTABLISHED);
}

void IpDeviceLink::failConnect(const timespec& now, LinkEvents& events) {
    socket.reset();
    linkState = State::DOWN;
    // Successive failures give retry delays of 100, 200, 400, 800 and 1600 ms, then 2000 ms each
    // until a connect succeeds.
    backoff.failed(now);
    if (!outageTold) {
        outageTold = true;
        events.linkEvent(UpstreamLinkEvent::UNREACHABLE);
    }
}

void IpDeviceLink::dropConnection(UpstreamLinkEvent why, LinkEvents& events) {
    socket.reset();
    linkState = State::CONNECTING;
    // This is set so that a failing reconnect after LOST does not also report UNREACHABLE.
    outageTold = true;
    endExchange(timespec{});
    events.linkEvent(why);
}
