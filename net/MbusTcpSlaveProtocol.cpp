#include "net/MbusTcpSlaveProtocol.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/EarliestDeadline.h"
#include "engine/MbusProtocol.h"
#include "engine/ReplyShape.h"
#include "net/MbapHeader.h"

MbusTcpSlaveProtocol::MbusTcpSlaveProtocol()
    : MbusTcpSlaveProtocol(StreamFraming::MBAP, TRANSPORT_TCP, DEFAULT_LISTEN_PORT) {}

MbusTcpSlaveProtocol::MbusTcpSlaveProtocol(const StreamFraming& streamFraming,
                                           std::int32_t transportKind, std::uint16_t defaultPort)
    : MbusIpServerBase(defaultPort), framing(streamFraming) {
    requestContext.transportKind = transportKind;
    for (Connection& c : connections) c.frames.setFraming(framing.reassembly);
}

MbusTcpSlaveProtocol::~MbusTcpSlaveProtocol() { MbusTcpSlaveProtocol::closeServer(); }

ResultCode MbusTcpSlaveProtocol::startListening(const char* interfaceAddress) {
    // All four may only be set while the server is closed.
    servesUnderRules = faultInjector != nullptr || layer != nullptr || serviceLock != nullptr ||
                       passThrough != nullptr;
    IpSocketAddress local{};
    const ResultCode chosen = chooseLocalAddress(interfaceAddress, local);
    if (chosen != RESULT_SUCCESS) return chosen;
    const ResultCode created = createServerSocket(local, SOCK_STREAM, 0);
    if (created != RESULT_SUCCESS) return created;
    int nonBlocking = 1;
    if (ioctl(serverSocket.get(), FIONBIO, &nonBlocking) != 0) {
        closeServer();
        return ERR_OPEN;
    }
    const int reuse = 1;
    setsockopt(serverSocket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Connections inherit the receive buffer from here, so the window that the handshake
    // offers already fits it. Shrunk only after the accept, a connection would advertise a
    // window far larger than its buffer first; a master that pipelines requests then holds
    // back every later segment smaller than half that first window until its persist
    // timer fires, about 5 requests per second.
    setsockopt(serverSocket.get(), SOL_SOCKET, SO_RCVBUF, &framing.receiveBufferSize,
               sizeof framing.receiveBufferSize);
    const ResultCode bound = bindLocalAddress(local);
    if (bound != RESULT_SUCCESS) return bound;
    if (listen(serverSocket.get(), LISTEN_BACKLOG) != 0) {
        closeServer();
        return ERR_LISTEN_FAILED;
    }
    return RESULT_SUCCESS;
}

void MbusTcpSlaveProtocol::closeServer() {
    for (int k = 0; k < MAX_CONNECTIONS; ++k) releaseSlot(k);
    connectionCount = 0;
    slotsEnd = 0;
    MbusIpServerBase::closeServer();
}

ResultCode MbusTcpSlaveProtocol::setIdleTimeout(std::uint64_t ms) {
    if (isOpen()) return ERR_ILLEGAL_STATE;
    if (ms > MAX_IDLE_TIMEOUT_MS) return ERR_ILLEGAL_ARGUMENT;
    idleTimeout = static_cast<std::int32_t>(ms);
    return RESULT_SUCCESS;
}

ResultCode MbusTcpSlaveProtocol::setConnectionLayer(ConnectionLayer* connectionLayer) {
    if (isOpen()) return ERR_ILLEGAL_STATE;
    layer = connectionLayer;
    return RESULT_SUCCESS;
}

namespace {

// Accepting failed for lack of descriptors or memory: the pending master stays in the
// backlog, and the listener is not watched again before a connection closes or this passes.
constexpr std::uint64_t ACCEPT_BACKOFF_MS = 100;

bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

static_assert(MbusTcpSlaveProtocol::HANDSHAKE_TIMEOUT_MS % 1000 == 0,
              "the handshake limit is told in whole seconds");

}  // namespace

// Inline: a cycle is the service path itself.
template <bool passing>
[[gnu::always_inline]] inline ResultCode MbusTcpSlaveProtocol::serveCycle() {
    // A cycle ends with input, or after masterTimeout (0: no limit). An idle deadline, the
    // end of an accept back-off or due timed work may end a wait sooner; the cycle then handles it
    // and waits again for the rest, so that it still ends only as it would without them.
    const bool limited = masterTimeout != 0;
    cycleEnd.armFrom(cycleStart, masterTimeout);
    timespec now = cycleStart;
    for (;;) {
        // select() can only watch descriptors below FD_SETSIZE; connections never are.
        fd_set readSet;
        FD_ZERO(&readSet);
        // Watched only while some handshake waits to write.
        fd_set writeSet;
        bool watchWrite = false;
        const auto watchForWriting = [&](int fd) {
            if (!watchWrite) FD_ZERO(&writeSet);
            watchWrite = true;
            FD_SET(fd, &writeSet);
        };
        int maxFd = -1;
        bool framePending = false;
        EarliestDeadline wake;
        if (limited) wake.offer(&cycleEnd);
        const bool checkIdle = idleTimeout > 0;
        for (int k = 0; k < slotsEnd; ++k) {
            const Connection& c = connections[k];
            const int fd = c.socket.get();
            if (fd == -1) continue;
            // Waiting for the device's reply: neither read nor timed.
            if (passing && c.passPending) continue;
            wake.offer(slotDeadline(c, checkIdle));
            if (c.heldReply.isActive()) continue;  // nothing more is read before it has left
            if (c.handshake == ConnectionLayer::Handshake::WANT_WRITE) {
                watchForWriting(fd);
            } else {
                FD_SET(fd, &readSet);
            }
            maxFd = std::max(maxFd, fd);
            if (c.handshake != ConnectionLayer::Handshake::DONE) continue;
            // Bytes already held by a slot do not make its socket readable: a request (or
            // a bad header) that is complete there must be handled now, not after the wait.
            if (c.frames.state() != FrameReassembler::State::INCOMPLETE) framePending = true;
            // Nor do bytes that the connection layer has decrypted already.
            if (layer != nullptr && layer->hasPending(k)) framePending = true;
        }
        if (acceptPaused && acceptResume.isExpiredAt(now)) acceptPaused = false;
        if (acceptPaused) wake.offer(&acceptResume);
        if (timespec workDue{}; timedWorkDue(workDue)) wake.offer(workDue);
        // With every slot taken, new connections wait in the listen backlog.
        const int listenFd = serverSocket.get();
        const bool watchListener = connectionCount < MAX_CONNECTIONS && !acceptPaused;
        if (watchListener) {
            if (listenFd >= FD_SETSIZE) return ERR_FILEDES_EXCEEDED;
            FD_SET(listenFd, &readSet);
            maxFd = std::max(maxFd, listenFd);
        }

        int passFd = -1;
        bool passForWriting = false;
        if constexpr (passing) {
            passFd = passThrough->descriptor(passForWriting);
            if (passFd >= FD_SETSIZE) return ERR_FILEDES_EXCEEDED;
            if (passFd >= 0) {
                if (passForWriting) {
                    watchForWriting(passFd);
                } else {
                    FD_SET(passFd, &readSet);
                }
                maxFd = std::max(maxFd, passFd);
            }
            timespec due{};
            if (passThrough->nextDue(due)) wake.offer(due);
        }

        timeval timeout{};
        if (!framePending && wake.any()) timeout = DeadlineTimer::timeUntil(wake.deadline(), now);
        const bool waitForever = !framePending && !wake.any();
        if (frameObserver != nullptr) frameObserver->beforeWait();
        if constexpr (passing) passedSinceWait = 0;
        const int ready = select(maxFd + 1, &readSet, watchWrite ? &writeSet : nullptr, nullptr,
                                 waitForever ? nullptr : &timeout);
        if (ready < 0) {
            // Stopping and continuing the process (Ctrl-Z, fg) interrupts the wait without
            // any fault: treat it as a wait that saw nothing.
            if (errno != EINTR) return ERR_FILEDES_EXCEEDED;
            FD_ZERO(&readSet);
            if (watchWrite) FD_ZERO(&writeSet);
        }

        // One clock reading serves the idle checks and the timers of every request.
        now = DeadlineTimer::readClock();
        runDueWork(now);
        if constexpr (passing) {
            const bool passReady =
                passFd >= 0 && FD_ISSET(passFd, passForWriting ? &writeSet : &readSet);
            passTime = now;
            passThrough->pump(passReady, now, *this);
        }
        for (int k = 0; k < slotsEnd; ++k) {
            Connection& c = connections[k];
            const int fd = c.socket.get();
            if (fd == -1 || (passing && c.passPending)) continue;
            if (c.handshake != ConnectionLayer::Handshake::DONE) {
                continueHandshake(
                    k, FD_ISSET(fd, &readSet) || (watchWrite && FD_ISSET(fd, &writeSet)), now);
                continue;
            }
            if (c.heldReply.isActive()) {
                if (c.heldReply.due().isExpiredAt(now)) (void)sendHeldPiece(k, now);
                continue;
            }
            const bool readable =
                FD_ISSET(fd, &readSet) || (layer != nullptr && layer->hasPending(k));
            // A connection that is to go has been closed, with its reason, on the way.
            if (!serveConnection(k, readable, now)) continue;
            // Also closes a connection that stopped in the middle of a request.
            if (checkIdle && c.idleTimer.isExpiredAt(now))
                closeConnection(k, CloseReason::IDLE_TIMEOUT);
        }
        if (watchListener && FD_ISSET(listenFd, &readSet)) acceptConnection(now);

        // Each passed request came from a readable connection of its own: when they were all
        // this wait saw, the cycle goes on to their replies.
        const bool onlyPassed = passing && !framePending && ready == passedSinceWait;
        if ((ready != 0 || framePending) && !onlyPassed) return RESULT_SUCCESS;
        if (limited && cycleEnd.isExpiredAt(now)) return RESULT_SUCCESS;
    }
}

ResultCode MbusTcpSlaveProtocol::serveOnce() {
    const ResultCode prologue = beginServeCycle();
    if (prologue != RESULT_SUCCESS) return prologue;
    // Without a pass-through the cycle has none of its work to do, not even the tests.
    return passThrough != nullptr ? serveCycle<true>() : serveCycle<false>();
}

// Why the reassembler refused what a connection sent.
static DropReason invalidFrameReason(const FrameReassembler& frames) {
    if (frames.getFraming() == FrameReassembler::Framing::MBAP)
        return DropReason::MBAP_HEADER_INVALID;
    return frames.heldBytes() < FrameReassembler::RTU_MIN_FRAME_LENGTH ? DropReason::FRAME_TOO_SHORT
                                                                       : DropReason::FRAME_TOO_LONG;
}

// Inline: the reply of every request goes through here.
inline bool MbusTcpSlaveProtocol::sendWhole(int k, const std::uint8_t bytes[], std::size_t length) {
    const SendResult sent = sendReply(k, bytes, length);
    if (frameObserver != nullptr)
        frameObserver->replySent(connectionEndpoint(k), bytes, length, sent == SendResult::SENT);
    // A reply the socket did not take whole would leave the master's stream cut inside a
    // frame, or comes from a master that does not read its replies: give the connection up.
    const bool keep =
        framing.closesOnFailedSend ? sent == SendResult::SENT : sent != SendResult::NOT_TAKEN;
    if (!keep) closeConnection(k, CloseReason::REPLY_NOT_TAKEN);
    return keep;
}

bool MbusTcpSlaveProtocol::serveConnection(int k, bool readable, const timespec& now) {
    FrameReassembler& frames = connections[k].frames;
    if (frames.state() == FrameReassembler::State::INCOMPLETE) {
        if (!readable) return true;
        const ReceiveResult received = receiveInto(k);
        switch (received) {
            case ReceiveResult::CLOSED:
            case ReceiveResult::FAILED:
                if (framing.countsLostConnection) ++receivedRequestCount;
                closeConnection(k, received == ReceiveResult::CLOSED ? CloseReason::PEER_CLOSED
                                                                     : CloseReason::RECEIVE_FAILED);
                return false;
            case ReceiveResult::NOTHING:
                return true;
            case ReceiveResult::DATA:
                break;
        }
    }
    if (framing.countsAtValidHeader) {
        if (frames.takeNewFrame()) ++receivedRequestCount;
    } else if (frames.state() != FrameReassembler::State::INCOMPLETE) {
        ++receivedRequestCount;
    }
    switch (frames.state()) {
        case FrameReassembler::State::INVALID:
            // A bad MBAP header or an impossible RTU length: the stream cannot be trusted.
            dropFrame(k, invalidFrameReason(frames), frames.frame(), frames.heldBytes());
            return false;
        case FrameReassembler::State::INCOMPLETE:
            return true;
        case FrameReassembler::State::COMPLETE:
            break;
    }

    const std::size_t frameLength = frames.frameLength();
    std::memcpy(frameBuffer, frames.frame(), frameLength);
    frames.consumeFrame();
    if (frameObserver != nullptr)
        frameObserver->frameReceived(connectionEndpoint(k), frameBuffer, frameLength);

    const std::uint8_t unitId = frameBuffer[framing.unitOffset];
    const bool unitServed = dataTables[unitId] != nullptr;
    if (!unitServed && !answersUnservedUnits() && !passesUnit(unitId)) {
        dropFrame(k, DropReason::UNIT_NOT_SERVED, frameBuffer, frameLength);
        return false;
    }
    const std::size_t requestLength = framing.unwrapRequest(frameBuffer, frameLength);
    if (requestLength == 0) {
        dropFrame(k, DropReason::CHECKSUM_MISMATCH, frameBuffer, frameLength);
        return false;
    }

    requestContext.slaveAddress = unitId;
    if (framing.hasTransactionId)
        requestContext.transactionId = MbapHeader::transactionId(frameBuffer);
    requestContext.masterAddress = peerAddressText(k);
    std::uint8_t* request = frameBuffer + framing.unitOffset;
    const int requestSize = static_cast<int>(requestLength);
    // Roles, faults, the service lock and the pass-through have a path of their own, so
    // that serving without them stays short.
    if (servesUnderRules && (unitServed || passesUnit(unitId)))
        return serveUnderRules(k, unitId, request, requestSize, now);
    const int replyLength = unitServed ? processRequest(request, requestSize)
                                       : replyGatewayTargetFailed(request, requestSize);
    finishRequest(k, unitId, now);
    if (replyLength <= 0) return true;
    return sendWhole(k, frameBuffer,
                     framing.wrapReply(frameBuffer, static_cast<std::size_t>(replyLength)));
}

bool MbusTcpSlaveProtocol::serveUnderRules(int k, std::uint8_t unitId, std::uint8_t request[],
                                           int requestSize, const timespec& now) {
    FaultAction action;
    int replyLength = 0;
    if (refusedByLayer(k, unitId, request, static_cast<std::size_t>(requestSize))) {
        // Not the master's to do (its role): refused as a function the slave does not have.
        if (frameObserver != nullptr)
            frameObserver->requestRefused(connectionEndpoint(k), layer->peerRole(k));
        replyLength = replyIllegalFunction(request);
    } else if (passesUnit(unitId)) {
        replyLength = passRequest(passTicket(k), request, requestSize, action);
    } else {
        replyLength = serveRequest(request, requestSize, action);
    }
    if (frameObserver != nullptr) reportFault(connectionEndpoint(k), action);
    if (ReplyShape::isUnheard(action)) {
        // Never heard: nothing served, but the connection was not idle.
        restartIdleTime(k, now);
        return true;
    }
    if (replyLength == REQUEST_PASSED) {
        keepPassed(k, unitId, action);
        return true;
    }
    finishRequest(k, unitId, now);
    return sendShaped(k, replyLength, action, now);
}

bool MbusTcpSlaveProtocol::sendShaped(int k, int replyLength, const FaultAction& action,
                                      const timespec& now) {
    if (ReplyShape::closesConnection(action)) {
        closeConnection(k, CloseReason::FAULT_INJECTED);
        return false;
    }
    if (replyLength <= 0) return true;
    const std::size_t length =
        framing.wrapReply(frameBuffer, static_cast<std::size_t>(replyLength));
    if (action.kind == FaultAction::Kind::BAD_CHECKSUM) frameBuffer[length - 1] ^= 0xFF;
    if (action.kind == FaultAction::Kind::OTHER_TRANSACTION_ID)
        MbapHeader::changeTransactionId(frameBuffer);
    if (ReplyShape::goesAsIs(action)) return sendWhole(k, frameBuffer, length);
    return holdReply(k, frameBuffer, length, action, now);
}

void MbusTcpSlaveProtocol::keepPassed(int k, std::uint8_t unitId, const FaultAction& action) {
    Connection& c = connections[k];
    c.passPending = true;
    ++passedSinceWait;
    c.passFault = action;
    c.passUnit = unitId;
    std::memcpy(c.passHeader, frameBuffer, framing.unitOffset);
}

void MbusTcpSlaveProtocol::passedReply(std::uint64_t ticket, const std::uint8_t reply[],
                                       std::size_t length) {
    const int k = passingSlot(ticket);
    if (k < 0) return;
    Connection& c = connections[k];
    c.passPending = false;
    const FaultAction action = c.passFault;
    std::memcpy(frameBuffer, c.passHeader, framing.unitOffset);
    const int replyLength =
        takePassedReply(frameBuffer + framing.unitOffset, c.passUnit, reply, length, action);
    finishRequest(k, c.passUnit, passTime);
    (void)sendShaped(k, replyLength, action, passTime);
}

namespace {

// A ticket: the slot's generation above the slot number.
constexpr unsigned TICKET_SLOT_BITS = 8;
constexpr std::uint64_t TICKET_SLOT_MASK = (1U << TICKET_SLOT_BITS) - 1;
static_assert(MbusTcpSlaveProtocol::MAX_CONNECTIONS <= TICKET_SLOT_MASK + 1,
              "every slot number fits a ticket");

}  // namespace

std::uint64_t MbusTcpSlaveProtocol::passTicket(int k) const {
    return (static_cast<std::uint64_t>(connections[k].generation) << TICKET_SLOT_BITS) |
           static_cast<std::uint64_t>(k);
}

int MbusTcpSlaveProtocol::passingSlot(std::uint64_t ticket) const {
    const auto k = static_cast<int>(ticket & TICKET_SLOT_MASK);
    if (k >= MAX_CONNECTIONS) return -1;
    const Connection& c = connections[k];
    if (!c.passPending || !c.socket.isValid() || passTicket(k) != ticket) return -1;
    return k;
}

bool MbusTcpSlaveProtocol::holdReply(int k, const std::uint8_t frame[], std::size_t length,
                                     const FaultAction& action, const timespec& now) {
    connections[k].heldReply.hold(frame, length, action, faultInjector, now);
    if (action.delayMs > 0) {
        if (frameObserver != nullptr)
            frameObserver->replyHeld(connectionEndpoint(k), action.delayMs);
        return true;
    }
    return sendHeldPiece(k, now);
}

bool MbusTcpSlaveProtocol::sendHeldPiece(int k, const timespec& now) {
    HeldReply& held = connections[k].heldReply;
    if (held.pieceLength() > 0 && !sendWhole(k, held.piece(), held.pieceLength())) {
        held.release();
        return false;
    }
    if (held.pieceSent(now)) return true;
    // The idle time stood still while the reply was held.
    restartIdleTime(k, now);
    return true;
}

bool MbusTcpSlaveProtocol::refusedByLayer(int k, std::uint8_t unitId, const std::uint8_t request[],
                                          std::size_t length) const {
    // A request without a function code is the request processor's to judge.
    return layer != nullptr && length >= 2 && !layer->allows(k, unitId, request + 1, length - 1);
}

void MbusTcpSlaveProtocol::continueHandshake(int k, bool ready, const timespec& now) {
    Connection& c = connections[k];
    ConnectionLayer::Handshake state = c.handshake;
    if (ready) state = layer->handshake(k);
    switch (state) {
        case ConnectionLayer::Handshake::DONE:
            c.handshake = state;
            // Idle time counts from here: the handshake had its own limit.
            restartIdleTime(k, now);
            if (frameObserver != nullptr)
                frameObserver->connectionSecured(connectionEndpoint(k), layer->peerSubject(k),
                                                 layer->peerRole(k));
            return;
        case ConnectionLayer::Handshake::WANT_READ:
        case ConnectionLayer::Handshake::WANT_WRITE:
            c.handshake = state;
            if (c.handshakeDeadline.isExpiredAt(now)) {
                if (handshakeFailureCallback != nullptr) {
                    char reason[48];
                    std::snprintf(reason, sizeof reason, "no handshake within %llu s",
                                  static_cast<unsigned long long>(HANDSHAKE_TIMEOUT_MS / 1000));
                    handshakeFailureCallback(peerAddressText(k), reason);
                }
                closeConnection(k, CloseReason::HANDSHAKE_TIMEOUT);
            }
            return;
        case ConnectionLayer::Handshake::FAILED:
            if (frameObserver != nullptr)
                frameObserver->handshakeFailed(connectionEndpoint(k), layer->failureText(k));
            if (handshakeFailureCallback != nullptr)
                handshakeFailureCallback(peerAddressText(k), layer->failureText(k));
            closeConnection(k, CloseReason::HANDSHAKE_FAILED);
            return;
    }
}

MbusTcpSlaveProtocol::ReceiveResult MbusTcpSlaveProtocol::receiveInto(int k) {
    FrameReassembler& frames = connections[k].frames;
    std::uint8_t* space = frames.freeSpace();
    const ssize_t n = layer != nullptr
                          ? layer->receive(k, space, frames.freeSpaceSize())
                          : recv(connections[k].socket.get(), space, frames.freeSpaceSize(), 0);
    if (n > 0) {
        if (frameObserver != nullptr)
            frameObserver->bytesReceived(connectionEndpoint(k), space, static_cast<std::size_t>(n));
        frames.commit(static_cast<std::size_t>(n));
        return ReceiveResult::DATA;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return ReceiveResult::NOTHING;
    return n == 0 ? ReceiveResult::CLOSED : ReceiveResult::FAILED;
}

MbusTcpSlaveProtocol::SendResult MbusTcpSlaveProtocol::sendReply(int k, const std::uint8_t data[],
                                                                 std::size_t length) {
    // MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE.
    const ssize_t sent = layer != nullptr
                             ? layer->send(k, data, length)
                             : send(connections[k].socket.get(), data, length, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(length)) return SendResult::SENT;
    if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::NOT_TAKEN;
    return SendResult::FAILED;
}

void MbusTcpSlaveProtocol::finishRequest(int k, std::uint8_t slaveAddress, const timespec& now) {
    requestServed(slaveAddress, now);
    restartIdleTime(k, now);
    if (requestCallback != nullptr) requestCallback(peerAddressText(k));
}

void MbusTcpSlaveProtocol::dropFrame(int k, DropReason reason, const std::uint8_t bytes[],
                                     std::size_t length) {
    if (frameObserver != nullptr)
        frameObserver->frameDropped(connectionEndpoint(k), reason, bytes, length);
    closeConnection(k, CloseReason::FRAME_REFUSED);
}

FrameEndpoint MbusTcpSlaveProtocol::connectionEndpoint(int k) const {
    FrameEndpoint endpoint;
    endpoint.peer = &connections[k].peer.any;
    endpoint.slot = k;
    return endpoint;
}

void MbusTcpSlaveProtocol::acceptConnection(const timespec& now) {
    int k = 0;
    while (k < MAX_CONNECTIONS && connections[k].socket.isValid()) ++k;
    if (k == MAX_CONNECTIONS) return;
    Connection& c = connections[k];

    socklen_t addressLength = sizeof c.peer;
    // Non-blocking from the start: no receive or send may ever hold up the cycle.
    SocketDescriptor accepted(
        accept4(serverSocket.get(), &c.peer.any, &addressLength, SOCK_NONBLOCK));
    if (!accepted.isValid()) {
        // Out of descriptors the listener stays readable: watching it would spin.
        if (isResourceShortage(errno)) {
            acceptPaused = true;
            acceptResume.armFrom(now, ACCEPT_BACKOFF_MS);
        }
        // With a non-blocking listener this includes a pending connection that has gone.
        return;
    }
    // An IPv4 master on a dual-stack listener is shown and judged by its IPv4 address.
    unmapIpv4(c.peer);
    formatHost(c.peer, c.peerText);
    if (accepted.get() >= FD_SETSIZE) {
        // The wait could not watch it, and one such connection must not end the service
        // for every master: refuse it.
        if (frameObserver != nullptr)
            frameObserver->connectionClosed(connectionEndpoint(k), CloseReason::DESCRIPTOR_LIMIT);
        return;
    }
    // A rejected master is closed before anything is read from it; the slot stays free.
    if (masterValidator != nullptr && masterValidator(peerAddressText(k)) == 0) {
        if (frameObserver != nullptr)
            frameObserver->connectionClosed(connectionEndpoint(k), CloseReason::MASTER_REJECTED);
        return;
    }

    const int fd = accepted.get();
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &framing.receiveBufferSize,
               sizeof framing.receiveBufferSize);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    restartIdleTime(k, now);
    if (layer != nullptr) {
        if (!layer->begin(k, fd)) {
            if (frameObserver != nullptr)
                frameObserver->connectionClosed(connectionEndpoint(k),
                                                CloseReason::HANDSHAKE_FAILED);
            return;
        }
        c.handshake = ConnectionLayer::Handshake::WANT_READ;
        c.handshakeDeadline.armFrom(now, HANDSHAKE_TIMEOUT_MS);
    }
    c.socket = std::move(accepted);
    ++connectionCount;
    slotsEnd = std::max(slotsEnd, k + 1);
    if (frameObserver != nullptr) {
        frameObserver->connectionOpened(connectionEndpoint(k));
        if (connectionCount == MAX_CONNECTIONS) frameObserver->connectionsFull();
    }
}

void MbusTcpSlaveProtocol::closeConnection(int k, CloseReason reason) {
    releaseSlot(k);
    --connectionCount;
    while (slotsEnd > 0 && !connections[slotsEnd - 1].socket.isValid()) --slotsEnd;
    // A descriptor has come free.
    acceptPaused = false;
    if (frameObserver != nullptr) frameObserver->connectionClosed(connectionEndpoint(k), reason);
    if (closeCallback != nullptr) closeCallback(peerAddressText(k));
}

void MbusTcpSlaveProtocol::releaseSlot(int k) {
    Connection& c = connections[k];
    if (layer != nullptr && c.socket.isValid()) layer->end(k);
    c.handshake = ConnectionLayer::Handshake::DONE;
    // A reply still on its way must not reach the slot's next master.
    if (c.passPending) passThrough->forget(passTicket(k));
    c.passPending = false;
    ++c.generation;
    c.socket.reset();
    c.frames.clear();
    c.heldReply.release();
}

const DeadlineTimer* MbusTcpSlaveProtocol::slotDeadline(const Connection& c, bool checkIdle) {
    if (c.handshake != ConnectionLayer::Handshake::DONE) return &c.handshakeDeadline;
    if (c.heldReply.isActive()) return &c.heldReply.due();
    return checkIdle ? &c.idleTimer : nullptr;
}
