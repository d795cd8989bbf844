#include "net/MbusUdpSlaveProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/EarliestDeadline.h"
#include "engine/ReplyShape.h"
#include "net/MbapHeader.h"

MbusUdpSlaveProtocol::MbusUdpSlaveProtocol() { requestContext.transportKind = TRANSPORT_UDP; }

ResultCode MbusUdpSlaveProtocol::startListening(const char* interfaceAddress) {
    IpSocketAddress local{};
    const ResultCode chosen = chooseLocalAddress(interfaceAddress, local);
    if (chosen != RESULT_SUCCESS) return chosen;
    const ResultCode created = createServerSocket(local, SOCK_DGRAM, IPPROTO_UDP);
    if (created != RESULT_SUCCESS) return created;
    // No SO_REUSEADDR: on Linux it lets a second socket bind the same UDP port and take
    // the traffic, where a second simulator must be told that the port is taken.
    const ResultCode bound = bindLocalAddress(local);
    if (bound != RESULT_SUCCESS) return bound;
    int nonBlocking = 1;
    if (ioctl(serverSocket.get(), FIONBIO, &nonBlocking) != 0) {
        closeServer();
        return ERR_OPEN;
    }
    // Room for one maximum-size ADU each way, unless more was asked for the receiving.
    const int sendSize = static_cast<int>(MAX_ADU_LENGTH);
    setsockopt(serverSocket.get(), SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    const int receiveSize = static_cast<int>(receiveBufferSize);
    // Beyond net.core.rmem_max only with the privilege to force it.
    if (receiveBufferSize == MAX_ADU_LENGTH ||
        setsockopt(serverSocket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveSize,
                   sizeof receiveSize) != 0)
        setsockopt(serverSocket.get(), SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize);
    // Each datagram then comes with the socket's count of datagrams dropped for want of
    // room, at no extra system call: a lost one is shown instead of silently missing.
    const int on = 1;
    setsockopt(serverSocket.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    kernelDrops = 0;
    return RESULT_SUCCESS;
}

void MbusUdpSlaveProtocol::closeServer() {
    for (int slot = 0; slot < MAX_PASSED_DATAGRAMS; ++slot) {
        PassedDatagram& passed = passedDatagrams[slot];
        if (passed.active) passThrough->forget(static_cast<std::uint64_t>(slot));
        passed.active = false;
    }
    MbusIpServerBase::closeServer();
}

ResultCode MbusUdpSlaveProtocol::setReceiveBufferSize(std::uint32_t bytes) {
    if (isOpen()) return ERR_ILLEGAL_STATE;
    receiveBufferSize = bytes;
    return RESULT_SUCCESS;
}

// Inline: a cycle is the service path itself.
template <bool passing>
[[gnu::always_inline]] inline ResultCode MbusUdpSlaveProtocol::serveCycle() {
    const int fd = serverSocket.get();
    if (fd >= FD_SETSIZE) return ERR_FILEDES_EXCEEDED;
    // masterTimeout bounds the wait; 0 waits without limit.
    timeval timeout{static_cast<time_t>(masterTimeout / 1000),
                    static_cast<suseconds_t>((masterTimeout % 1000) * 1000)};
    bool socketReady = false;
    for (;;) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(fd, &readSet);
        fd_set writeSet;
        int maxFd = fd;
        bool passForWriting = false;
        int passFd = -1;
        if constexpr (passing) {
            passFd = watchPassThrough(readSet, writeSet, passForWriting, maxFd);
            if (passFd >= FD_SETSIZE) return ERR_FILEDES_EXCEEDED;
        }
        if (frameObserver != nullptr) frameObserver->beforeWait();
        bool limited = masterTimeout != 0;
        // A held reply that falls due ends the wait sooner, and the cycle with it.
        if (heldCount > 0) limited = nearestHeldReply(timeout) || limited;
        // Due timed work and the pass-through's time-outs end the wait sooner too, but not
        // the cycle.
        const bool forWork = timedWork != nullptr && boundByTimedWork(timeout, limited);
        const bool forPassing = passing && boundByPassThrough(timeout, limited);
        // Constant without a pass-through: only its descriptor may be watched for writing.
        // cppcheck-suppress knownConditionTrueFalse
        const int ready = select(maxFd + 1, &readSet, passForWriting ? &writeSet : nullptr, nullptr,
                                 limited ? &timeout : nullptr);
        if (ready < 0) {
            // Stopping and continuing the process (Ctrl-Z, fg) interrupts the wait without
            // any fault.
            return errno == EINTR ? RESULT_SUCCESS : ERR_IO;
        }
        if (heldCount > 0) sendDueReplies();
        // Only the socket is watched without a pass-through.
        socketReady = passing ? ready > 0 && FD_ISSET(fd, &readSet) : ready != 0;
        if (!forWork && !passing) break;
        const timespec now = DeadlineTimer::readClock();
        runDueWork(now);
        bool passReady = false;
        if constexpr (passing) {
            passReady = passFd >= 0 && FD_ISSET(passFd, passForWriting ? &writeSet : &readSet);
            passThrough->pump(passReady, now, *this);
        }
        if (socketReady || (!forWork && !forPassing && !passReady)) break;
        // The wait goes on for what is left of masterTimeout.
        if (masterTimeout != 0) {
            DeadlineTimer cycleEnd;
            cycleEnd.armFrom(cycleStart, masterTimeout);
            if (cycleEnd.isExpiredAt(now)) break;
            timeout = DeadlineTimer::timeUntil(cycleEnd.deadline(), now);
        }
    }
    if (!socketReady) return RESULT_SUCCESS;

    IpSocketAddress sender{};
    iovec data{aduBuffer, sizeof aduBuffer};
    // Room for the drop count (SO_RXQ_OVFL), which comes only once there were drops.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC: the result is the datagram's real size even when it did not fit, so that an
    // oversized datagram fails the length check instead of being served cut short.
    const ssize_t received = recvmsg(fd, &message, MSG_TRUNC);
    if (received < 0) return RESULT_SUCCESS;
    if (message.msg_controllen > 0) noteKernelDrops(message);
    // An IPv4 master on a dual-stack socket is shown and judged by its IPv4 address; Linux
    // sends the reply to the plain IPv4 record through the IPv6 socket as well.
    unmapIpv4(sender);
    serveDatagram(static_cast<std::size_t>(received), sender);
    return RESULT_SUCCESS;
}

ResultCode MbusUdpSlaveProtocol::serveOnce() {
    const ResultCode prologue = beginServeCycle();
    if (prologue != RESULT_SUCCESS) return prologue;
    // Without a pass-through the cycle has none of its work to do, not even the tests.
    return passThrough != nullptr ? serveCycle<true>() : serveCycle<false>();
}

void MbusUdpSlaveProtocol::noteKernelDrops(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SO_RXQ_OVFL) continue;
        std::uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(header), sizeof total);
        // A running count since the socket opened; every datagram after a loss repeats it.
        const std::uint32_t lost = total - kernelDrops;
        kernelDrops = total;
        if (lost > 0 && frameObserver != nullptr) frameObserver->datagramsLost(lost);
    }
}

// Inline: the reply of every datagram goes through here.
[[gnu::always_inline]] inline void MbusUdpSlaveProtocol::sendShaped(int replyLength,
                                                                    const IpSocketAddress& to,
                                                                    std::uint8_t unitId,
                                                                    const FaultAction& action,
                                                                    const FrameEndpoint& endpoint) {
    if (replyLength > 0) {
        const std::size_t length =
            MbapHeader::packReply(aduBuffer, static_cast<std::size_t>(replyLength));
        if (action.kind == FaultAction::Kind::OTHER_TRANSACTION_ID)
            MbapHeader::changeTransactionId(aduBuffer);
        if (ReplyShape::goesAsIs(action)) {
            const bool sent = sendReply(aduBuffer, length, to);
            if (frameObserver != nullptr)
                frameObserver->replySent(endpoint, aduBuffer, length, sent);
        } else if (heldCount == MAX_HELD_REPLIES) {
            // A passed reply that came back while every hold is taken: lost on the way.
            if (frameObserver != nullptr)
                frameObserver->replySent(endpoint, aduBuffer, length, false);
        } else {
            holdReply(length, to, action);
        }
    }
    requestServed(unitId);
    if (requestCallback != nullptr) requestCallback(senderText(to));
}

void MbusUdpSlaveProtocol::serveDatagram(std::size_t n, const IpSocketAddress& sender) {
    FrameEndpoint endpoint;
    endpoint.peer = &sender.any;
    const std::size_t held = std::min(n, sizeof aduBuffer);
    if (n > held) endpoint.wireLength = n;
    if (frameObserver != nullptr) frameObserver->frameReceived(endpoint, aduBuffer, held);
    // The length field must match the datagram's real size, which rules out datagrams
    // without a unit id and any beyond the buffer.
    const std::size_t lengthField =
        n >= MbapHeader::LENGTH ? MbapHeader::requestLength(aduBuffer) : 0;
    if (lengthField == 0 || lengthField + MbapHeader::LENGTH != n) {
        dropDatagram(endpoint,
                     lengthField == 0 && n >= MbapHeader::LENGTH
                         ? DropReason::MBAP_HEADER_INVALID
                         : DropReason::DATAGRAM_LENGTH_MISMATCH,
                     held);
        return;
    }
    if (masterValidator != nullptr && masterValidator(senderText(sender)) == 0) {
        dropDatagram(endpoint, DropReason::MASTER_REJECTED, held);
        return;
    }

    if (heldCount == MAX_HELD_REPLIES) {
        // No room for another reply that may have to wait: as if lost on the way.
        dropDatagram(endpoint, DropReason::HOLD_QUEUE_FULL, held);
        return;
    }

    ++receivedRequestCount;
    const std::uint8_t unitId = aduBuffer[MbapHeader::UNIT_ID_OFFSET];
    const bool unitServed = dataTables[unitId] != nullptr;
    const bool passed = passesUnit(unitId);
    if (!unitServed && !answersUnservedUnits() && !passed) {
        dropDatagram(endpoint, DropReason::UNIT_NOT_SERVED, held);
        return;
    }
    requestContext.slaveAddress = unitId;
    requestContext.transactionId = MbapHeader::transactionId(aduBuffer);
    requestContext.masterAddress = senderText(sender);
    std::uint8_t* request = aduBuffer + MbapHeader::UNIT_ID_OFFSET;
    const int requestSize = static_cast<int>(lengthField);
    FaultAction action;
    int replyLength = 0;
    if (passed) {
        replyLength = passDatagram(requestSize, sender, action);
    } else {
        replyLength = unitServed ? serveRequest(request, requestSize, action)
                                 : replyGatewayTargetFailed(request, requestSize);
    }
    reportFault(endpoint, action);
    // A lost request was never heard: nothing was served. A passed one is answered later.
    if (ReplyShape::isUnheard(action) || replyLength == REQUEST_PASSED) return;
    sendShaped(replyLength, sender, unitId, action, endpoint);
}

int MbusUdpSlaveProtocol::passDatagram(int requestSize, const IpSocketAddress& sender,
                                       FaultAction& action) {
    std::uint8_t* request = aduBuffer + MbapHeader::UNIT_ID_OFFSET;
    int slot = 0;
    while (slot < MAX_PASSED_DATAGRAMS && passedDatagrams[slot].active) ++slot;
    if (slot == MAX_PASSED_DATAGRAMS) {
        action = FaultAction{};
        if (requestSize < 2 || exceptionRepliesOff != 0) return 0;
        return replyException(request, MBUS_SLAVE_DEVICE_BUSY);
    }
    const int replyLength =
        passRequest(static_cast<std::uint64_t>(slot), request, requestSize, action);
    if (replyLength == REQUEST_PASSED) {
        PassedDatagram& passed = passedDatagrams[slot];
        passed.to = sender;
        std::memcpy(passed.header, aduBuffer, MbapHeader::LENGTH);
        passed.unit = request[0];
        passed.action = action;
        passed.active = true;
    }
    return replyLength;
}

void MbusUdpSlaveProtocol::passedReply(std::uint64_t ticket, const std::uint8_t reply[],
                                       std::size_t length) {
    if (ticket >= static_cast<std::uint64_t>(MAX_PASSED_DATAGRAMS)) return;
    PassedDatagram& passed = passedDatagrams[ticket];
    if (!passed.active) return;
    passed.active = false;
    std::memcpy(aduBuffer, passed.header, MbapHeader::LENGTH);
    const int replyLength = takePassedReply(aduBuffer + MbapHeader::UNIT_ID_OFFSET, passed.unit,
                                            reply, length, passed.action);
    FrameEndpoint endpoint;
    endpoint.peer = &passed.to.any;
    sendShaped(replyLength, passed.to, passed.unit, passed.action, endpoint);
}

int MbusUdpSlaveProtocol::watchPassThrough(fd_set& readSet, fd_set& writeSet, bool& forWriting,
                                           int& maxFd) const {
    const int passFd = passThrough->descriptor(forWriting);
    if (passFd < 0 || passFd >= FD_SETSIZE) {
        forWriting = false;
        return passFd;
    }
    if (forWriting) {
        FD_ZERO(&writeSet);
        FD_SET(passFd, &writeSet);
    } else {
        FD_SET(passFd, &readSet);
    }
    maxFd = std::max(maxFd, passFd);
    return passFd;
}

void MbusUdpSlaveProtocol::holdReply(std::size_t length, const IpSocketAddress& to,
                                     const FaultAction& action) {
    HeldDatagram* slot = heldReplies;
    while (slot->reply.isActive()) ++slot;  // a free one exists: full queues drop first
    slot->to = to;
    slot->reply.hold(aduBuffer, length, action, faultInjector, DeadlineTimer::readClock());
    ++heldCount;
    if (action.delayMs > 0 && frameObserver != nullptr) {
        FrameEndpoint endpoint;
        endpoint.peer = &to.any;
        frameObserver->replyHeld(endpoint, action.delayMs);
    }
    if (action.delayMs == 0) sendDueReplies();
}

bool MbusUdpSlaveProtocol::nearestHeldReply(timeval& timeout) const {
    const timespec now = DeadlineTimer::readClock();
    EarliestDeadline nearest;
    for (const HeldDatagram& held : heldReplies)
        if (held.reply.isActive()) nearest.offer(&held.reply.due());
    if (!nearest.any()) return false;
    const timeval left = DeadlineTimer::timeUntil(nearest.deadline(), now);
    if (masterTimeout == 0 || left.tv_sec < timeout.tv_sec ||
        (left.tv_sec == timeout.tv_sec && left.tv_usec < timeout.tv_usec))
        timeout = left;
    return true;
}

bool MbusUdpSlaveProtocol::boundByTimedWork(timeval& timeout, bool& limited) const {
    timespec due{};
    return timedWorkDue(due) && boundBy(due, timeout, limited);
}

bool MbusUdpSlaveProtocol::boundByPassThrough(timeval& timeout, bool& limited) const {
    timespec due{};
    return passThroughDue(due) && boundBy(due, timeout, limited);
}

bool MbusUdpSlaveProtocol::boundBy(const timespec& due, timeval& timeout, bool& limited) {
    const timeval left = DeadlineTimer::timeUntil(due, DeadlineTimer::readClock());
    const bool sooner = left.tv_sec < timeout.tv_sec ||
                        (left.tv_sec == timeout.tv_sec && left.tv_usec < timeout.tv_usec);
    if (limited && !sooner) return false;
    timeout = left;
    limited = true;
    return true;
}

void MbusUdpSlaveProtocol::sendDueReplies() {
    const timespec now = DeadlineTimer::readClock();
    for (HeldDatagram& held : heldReplies) {
        HeldReply& reply = held.reply;
        if (!reply.isActive() || !reply.due().isExpiredAt(now)) continue;
        // Each piece goes as a datagram of its own.
        if (reply.pieceLength() > 0) {
            const bool sent = sendReply(reply.piece(), reply.pieceLength(), held.to);
            if (frameObserver != nullptr) {
                FrameEndpoint endpoint;
                endpoint.peer = &held.to.any;
                frameObserver->replySent(endpoint, reply.piece(), reply.pieceLength(), sent);
            }
        }
        if (!reply.pieceSent(now)) --heldCount;
    }
}

const char* MbusUdpSlaveProtocol::senderText(const IpSocketAddress& sender) {
    if (lastSenderText[0] == '\0' || !sameHost(sender, lastSender)) {
        lastSender = sender;
        formatHost(lastSender, lastSenderText);
    }
    return lastSenderText;
}

void MbusUdpSlaveProtocol::dropDatagram(const FrameEndpoint& endpoint, DropReason reason,
                                        std::size_t held) {
    if (frameObserver != nullptr) frameObserver->frameDropped(endpoint, reason, aduBuffer, held);
}

bool MbusUdpSlaveProtocol::sendReply(const std::uint8_t adu[], std::size_t length,
                                     const IpSocketAddress& sender) {
    // A lost reply is the master's to repeat, as any lost datagram.
    return sendto(serverSocket.get(), adu, length, MSG_NOSIGNAL, &sender.any,
                  ipSocketAddressLength(sender)) == static_cast<ssize_t>(length);
}
