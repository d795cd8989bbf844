#include "app/http/StreamTrace.h"

StreamTrace::StreamTrace(const SimulatorConfig& config, const char* unitsServed,
                         EventStream& eventStream)
    : stream(eventStream), trace(config, unitsServed, eventStream) {}

void StreamTrace::bytesReceived(const FrameEndpoint& from, const std::uint8_t bytes[],
                                std::size_t length) {
    if (watched()) trace.bytesReceived(from, bytes, length);
}

void StreamTrace::frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                                std::size_t length) {
    if (watched()) trace.frameReceived(from, frame, length);
}

void StreamTrace::frameDropped(const FrameEndpoint& from, DropReason reason,
                               const std::uint8_t bytes[], std::size_t length) {
    if (watched()) trace.frameDropped(from, reason, bytes, length);
}

void StreamTrace::replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                            bool sent) {
    if (watched()) trace.replySent(to, frame, length, sent);
}

void StreamTrace::connectionOpened(const FrameEndpoint& peer) {
    if (watched()) trace.connectionOpened(peer);
}

void StreamTrace::connectionClosed(const FrameEndpoint& peer, CloseReason reason) {
    if (watched()) trace.connectionClosed(peer, reason);
}

void StreamTrace::connectionsFull() {
    if (watched()) trace.connectionsFull();
}

void StreamTrace::faultInjected(const FrameEndpoint& from, const FaultAction& action) {
    if (watched()) trace.faultInjected(from, action);
}

void StreamTrace::replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) {
    if (watched()) trace.replyHeld(to, delayMs);
}

void StreamTrace::beforeWait() { trace.beforeWait(); }

void StreamTrace::connectionSecured(const FrameEndpoint& peer, const char* subject,
                                    const char* role) {
    if (watched()) trace.connectionSecured(peer, subject, role);
}

void StreamTrace::requestRefused(const FrameEndpoint& from, const char* role) {
    if (watched()) trace.requestRefused(from, role);
}

void StreamTrace::datagramsLost(std::uint32_t count) {
    if (watched()) trace.datagramsLost(count);
}

void StreamTrace::handshakeFailed(const FrameEndpoint& peer, const char* reason) {
    // Kept for the CLOSE that follows, which a subscriber may see.
    trace.handshakeFailed(peer, reason);
}
