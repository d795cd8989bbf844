#include "net/MbusTcpSlaveProtocol.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/MbusProtocol.h"

// The unit id follows the 6-byte header; the request processor's frame starts there.
static constexpr std::size_t MBAP_UNIT_ID_OFFSET = FrameReassembler::MBAP_HEADER_LENGTH;

MbusTcpSlaveProtocol::MbusTcpSlaveProtocol()
    : MbusTcpSlaveProtocol(FrameReassembler::Framing::MBAP) {}

MbusTcpSlaveProtocol::MbusTcpSlaveProtocol(FrameReassembler::Framing framing) {
    requestContext.transportKind = TRANSPORT_TCP;
    for (FrameReassembler& frames : connectionFrames) frames.setFraming(framing);
}

MbusTcpSlaveProtocol::~MbusTcpSlaveProtocol() { MbusTcpSlaveProtocol::closeServer(); }

ResultCode MbusTcpSlaveProtocol::startListening(const char* interfaceAddress) {
    serverSocket.reset(socket(AF_INET, SOCK_STREAM, 0));
    if (!serverSocket.isValid()) {
        closeServer();
        return ERR_OPEN;
    }
    int nonBlocking = 1;
    if (ioctl(serverSocket.get(), FIONBIO, &nonBlocking) != 0) {
        closeServer();
        return ERR_OPEN;
    }
    const int reuse = 1;
    setsockopt(serverSocket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const ResultCode bound = bindLocalAddress(interfaceAddress);
    if (bound != RESULT_SUCCESS) return bound;
    if (listen(serverSocket.get(), LISTEN_BACKLOG) != 0) {
        closeServer();
        return ERR_LISTEN_FAILED;
    }
    return RESULT_SUCCESS;
}

void MbusTcpSlaveProtocol::closeServer() {
    for (int k = 0; k < MAX_CONNECTIONS; ++k) {
        connections[k].reset();
        connectionFrames[k].clear();
    }
    MbusIpServerBase::closeServer();
}

ResultCode MbusTcpSlaveProtocol::setIdleTimeout(std::uint64_t ms) {
    if (isOpen()) return ERR_ILLEGAL_STATE;
    if (ms > MAX_IDLE_TIMEOUT_MS) return ERR_ILLEGAL_ARGUMENT;
    idleTimeout = static_cast<std::int32_t>(ms);
    return RESULT_SUCCESS;
}

int MbusTcpSlaveProtocol::getConnectionCount() const {
    int count = 0;
    for (const SocketDescriptor& connection : connections) count += connection.isValid() ? 1 : 0;
    return count;
}

ResultCode MbusTcpSlaveProtocol::serveOnce() {
    const ResultCode prologue = beginServeCycle();
    if (prologue != RESULT_SUCCESS) return prologue;

    // select() can only watch descriptors below FD_SETSIZE.
    fd_set readSet;
    FD_ZERO(&readSet);
    int maxFd = -1;
    int inUse = 0;
    bool framePending = false;
    for (int k = 0; k < MAX_CONNECTIONS; ++k) {
        const int fd = connections[k].get();
        if (fd == -1) continue;
        if (fd >= FD_SETSIZE) return ERR_FILEDES_EXCEEDED;
        FD_SET(fd, &readSet);
        maxFd = std::max(maxFd, fd);
        ++inUse;
        // Bytes already held by a slot do not make its socket readable: a request (or a
        // bad header) that is complete there must be handled now, not after the wait.
        if (connectionFrames[k].state() != FrameReassembler::State::INCOMPLETE) framePending = true;
    }
    // With every slot taken, new connections wait in the listen backlog.
    const int listenFd = serverSocket.get();
    const bool watchListener = inUse < MAX_CONNECTIONS;
    if (watchListener) {
        if (listenFd >= FD_SETSIZE) return ERR_FILEDES_EXCEEDED;
        FD_SET(listenFd, &readSet);
        maxFd = std::max(maxFd, listenFd);
    }

    timeval timeout{};
    timeval* waitLimit = &timeout;
    if (!framePending) {
        if (masterTimeout == 0) {
            waitLimit = nullptr;
        } else {
            timeout.tv_sec = static_cast<time_t>(masterTimeout / 1000);
            timeout.tv_usec = static_cast<suseconds_t>((masterTimeout % 1000) * 1000);
        }
    }
    if (select(maxFd + 1, &readSet, nullptr, nullptr, waitLimit) < 0) {
        // Stopping and continuing the process (Ctrl-Z, fg) interrupts the wait without any
        // fault: treat it as a wait that saw nothing.
        if (errno != EINTR) return ERR_FILEDES_EXCEEDED;
        FD_ZERO(&readSet);
    }

    const bool checkIdle = idleTimeout > 0;
    const timespec now = checkIdle ? DeadlineTimer::readClock() : timespec{};
    for (int k = 0; k < MAX_CONNECTIONS; ++k) {
        const int fd = connections[k].get();
        if (fd == -1) continue;
        if (!serveConnection(k, FD_ISSET(fd, &readSet))) closeConnection(k);
        // Also closes a connection that stopped in the middle of a request.
        if (checkIdle && connections[k].isValid() && idleTimers[k].isExpiredAt(now))
            closeConnection(k);
    }

    if (watchListener && FD_ISSET(listenFd, &readSet)) acceptConnection();
    return RESULT_SUCCESS;
}

bool MbusTcpSlaveProtocol::serveConnection(int k, bool readable) {
    FrameReassembler& frames = connectionFrames[k];
    if (frames.state() == FrameReassembler::State::INCOMPLETE) {
        if (!readable) return true;
        if (receiveInto(k) == ReceiveResult::GONE) return false;
    }
    if (frames.takeNewFrame()) ++receivedRequestCount;
    switch (frames.state()) {
        case FrameReassembler::State::INVALID:
            return false;  // bad protocol id or length: the stream cannot be trusted
        case FrameReassembler::State::INCOMPLETE:
            return true;
        case FrameReassembler::State::COMPLETE:
            break;
    }

    const std::size_t aduLength = frames.frameLength();
    std::memcpy(aduBuffer, frames.frame(), aduLength);
    frames.consumeFrame();

    const std::uint8_t unitId = aduBuffer[MBAP_UNIT_ID_OFFSET];
    if (dataTables[unitId] == nullptr) return false;
    requestContext.slaveAddress = unitId;
    requestContext.transactionId = getBe16(aduBuffer);
    requestContext.masterAddress = peerAddressText(k);
    const int replyLength = processRequest(aduBuffer + MBAP_UNIT_ID_OFFSET,
                                           static_cast<int>(aduLength - MBAP_UNIT_ID_OFFSET));
    SendResult sent = SendResult::SENT;
    if (replyLength > 0) {
        // Transaction id and unit id stay as received.
        putBe16(aduBuffer + 2, 0);
        putBe16(aduBuffer + 4, static_cast<std::uint16_t>(replyLength));
        sent = sendReply(k, aduBuffer, MBAP_UNIT_ID_OFFSET + static_cast<std::size_t>(replyLength));
    }
    finishRequest(k, unitId);
    // A reply the socket did not take whole would leave the master's stream cut inside an
    // ADU, or come from a master that does not read its replies: give the connection up.
    // Other send failures mean a dead peer, which the next receive reports.
    return sent != SendResult::NOT_TAKEN;
}

MbusTcpSlaveProtocol::ReceiveResult MbusTcpSlaveProtocol::receiveInto(int k) {
    FrameReassembler& frames = connectionFrames[k];
    const ssize_t n = recv(connections[k].get(), frames.freeSpace(), frames.freeSpaceSize(), 0);
    if (n > 0) {
        frames.commit(static_cast<std::size_t>(n));
        return ReceiveResult::DATA;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return ReceiveResult::NOTHING;
    return ReceiveResult::GONE;
}

MbusTcpSlaveProtocol::SendResult MbusTcpSlaveProtocol::sendReply(int k, const std::uint8_t data[],
                                                                 std::size_t length) {
    // MSG_NOSIGNAL: a vanished peer must not raise SIGPIPE.
    const ssize_t sent = send(connections[k].get(), data, length, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(length)) return SendResult::SENT;
    if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::NOT_TAKEN;
    return SendResult::FAILED;
}

void MbusTcpSlaveProtocol::finishRequest(int k, std::uint8_t slaveAddress) {
    ++servedRequestCount;
    idleTimers[k].arm(static_cast<std::uint64_t>(idleTimeout));
    slaveActivityTimers[slaveAddress].arm(masterTimeout);
    if (requestCallback != nullptr) requestCallback(peerAddressText(k));
}

const char* MbusTcpSlaveProtocol::peerAddressText(int k) const {
    return inet_ntoa(peerAddresses[k].sin_addr);
}

void MbusTcpSlaveProtocol::acceptConnection() {
    int k = 0;
    while (k < MAX_CONNECTIONS && connections[k].isValid()) ++k;
    if (k == MAX_CONNECTIONS) return;

    socklen_t addressLength = sizeof peerAddresses[k];
    // Non-blocking from the start: no receive or send may ever hold up the cycle.
    SocketDescriptor accepted(accept4(serverSocket.get(),
                                      reinterpret_cast<sockaddr*>(&peerAddresses[k]),
                                      &addressLength, SOCK_NONBLOCK));
    // With a non-blocking listener this includes a pending connection that has gone again.
    if (!accepted.isValid()) return;
    // A rejected master is closed before anything is read from it; the slot stays free.
    if (masterValidator != nullptr && masterValidator(peerAddressText(k)) == 0) return;

    const int fd = accepted.get();
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &connectionReceiveBufferSize,
               sizeof connectionReceiveBufferSize);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    idleTimers[k].arm(static_cast<std::uint64_t>(idleTimeout));
    connectionFrames[k].clear();
    connections[k] = std::move(accepted);
}

void MbusTcpSlaveProtocol::closeConnection(int k) {
    connections[k].reset();
    connectionFrames[k].clear();
    if (closeCallback != nullptr) closeCallback(peerAddressText(k));
}
