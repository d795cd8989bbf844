/*
 * Forwards each FrameObserver event it overrides to two observers, first and then second, with the
 * same arguments, so that one server's single observer slot can feed two watchers. The tee holds
 * only references and keeps no state of its own, so both observers see events in the order the
 * server raised them.
 */
#include "app/http/ObserverTee.h"

void ObserverTee::bytesReceived(const FrameEndpoint& from, const std::uint8_t bytes[],
                                std::size_t length) {
    // Both observers get the same buffer pointer and length, and the tee copies nothing. Second is
    // called only after first has returned.
    first.bytesReceived(from, bytes, length);
    second.bytesReceived(from, bytes, length);
}

void ObserverTee::frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                                std::size_t length) {
    first.frameReceived(from, frame, length);
    second.frameReceived(from, frame, length);
}

void ObserverTee::frameDropped(const FrameEndpoint& from, DropReason reason,
                               const std::uint8_t bytes[], std::size_t length) {
    first.frameDropped(from, reason, bytes, length);
    second.frameDropped(from, reason, bytes, length);
}

void ObserverTee::replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                            bool sent) {
    first.replySent(to, frame, length, sent);
    second.replySent(to, frame, length, sent);
}

void ObserverTee::connectionOpened(const FrameEndpoint& peer) {
    first.connectionOpened(peer);
    second.connectionOpened(peer);
}

void ObserverTee::connectionClosed(const FrameEndpoint& peer, CloseReason reason) {
    first.connectionClosed(peer, reason);
    second.connectionClosed(peer, reason);
}

void ObserverTee::connectionsFull() {
    first.connectionsFull();
    second.connectionsFull();
}

void ObserverTee::faultInjected(const FrameEndpoint& from, const FaultAction& action) {
    first.faultInjected(from, action);
    second.faultInjected(from, action);
}

void ObserverTee::replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) {
    first.replyHeld(to, delayMs);
    second.replyHeld(to, delayMs);
}

// beforeWait is passed on like any other event. The tee does no work of its own before the server
// waits.
void ObserverTee::beforeWait() {
    first.beforeWait();
    second.beforeWait();
}

// The subject and role strings reach both observers as the same pointers.
void ObserverTee::connectionSecured(const FrameEndpoint& peer, const char* subject,
                                    const char* role) {
    first.connectionSecured(peer, subject, role);
    second.connectionSecured(peer, subject, role);
}

void ObserverTee::requestRefused(const FrameEndpoint& from, const char* role) {
    first.requestRefused(from, role);
    second.requestRefused(from, role);
}

// Both observers receive the same lost count.
void ObserverTee::datagramsLost(std::uint32_t count) {
    first.datagramsLost(count);
    second.datagramsLost(count);
}

void ObserverTee::handshakeFailed(const FrameEndpoint& peer, const char* reason) {
    first.handshakeFailed(peer, reason);
    second.handshakeFailed(peer, reason);
}
