#pragma once
// The connection part of the links to a device on IP: a non-blocking connect to the
// address found at start-up, with a time-out, the retries after a failure and the
// immediate reconnect after a loss. UDP "connects" its socket too, so that only the
// device's datagrams reach it.

#include <cstdint>

#include "app/upstream/DeviceLink.h"
#include "app/upstream/LinkBackoff.h"
#include "engine/DeadlineTimer.h"
#include "net/IpAddress.h"
#include "net/SocketDescriptor.h"

class IpDeviceLink : public DeviceLink {
  public:
    // socketType: SOCK_STREAM or SOCK_DGRAM; connectTimeoutMs bounds a connect under way.
    IpDeviceLink(std::unique_ptr<DeviceFraming> framing, const IpSocketAddress& deviceAddress,
                 int socketType, std::uint32_t connectTimeoutMs);

    [[nodiscard]] int descriptor(bool& forWriting) const override;
    [[nodiscard]] bool nextDue(timespec& due) const override;

  protected:
    // Makes the connect or the retry that is due and completes one under way. True when
    // the link is UP and ready, if set, means the socket is readable.
    bool keepConnected(bool ready, const timespec& now, LinkEvents& events);
    // An established connection failed or broke its framing: closed, told, and tried again
    // at the next pump.
    void dropConnection(UpstreamLinkEvent why, LinkEvents& events);

    SocketDescriptor socket;

  private:
    void startConnect(const timespec& now, LinkEvents& events);
    void finishConnect(const timespec& now, LinkEvents& events);
    void connected(LinkEvents& events);
    void failConnect(const timespec& now, LinkEvents& events);

    IpSocketAddress address;
    int type;
    std::uint32_t connectTimeoutMs;
    // An outage is told once, not at every retry.
    bool outageTold = false;
    LinkBackoff backoff;
    DeadlineTimer connectLimit;
};
