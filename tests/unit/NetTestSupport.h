#pragma once
// Shared helpers of the network transport tests: a register table, loopback masters
// (TCP and UDP), free ports, a loop that runs service cycles until a condition holds, and
// recorders for the plain function-pointer callbacks. Everything runs on the test's own
// thread: the test is the master and calls serveOnce itself, so the order of events is fixed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/ResultCode.h"
#include "table/MbusDataTableInterface.h"

using NetBytes = std::vector<std::uint8_t>;

// Holding registers hold 0x1200 + their 0-based address; writes are accepted and counted.
class NetRegisterTable : public MbusDataTableInterface {
  public:
    int readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt) override {
        for (int i = 0; i < refCnt; ++i)
            regArr[i] = static_cast<std::int16_t>(0x1200 + startRef - 1 + i);
        return 1;
    }
    int writeHoldingRegisters(int, const std::int16_t[], int) override {
        ++writeCount;
        return 1;
    }
    int readInputRegisters(int, std::int16_t[], int) override { return 0; }
    int readInputDiscretes(int, std::uint8_t[], int) override { return 0; }
    int readExceptionStatus() override { return 0x5A; }

    int writeCount = 0;
};

// Records what the servers report through their callbacks; reset by NetTestBase.
struct NetCallbackLog {
    static inline int closes = 0;
    static inline int requests = 0;
    static inline int validations = 0;
    static inline bool acceptMasters = true;

    static void reset() {
        closes = requests = validations = 0;
        acceptMasters = true;
    }
    static void onClose(const char*) { ++closes; }
    static void onRequest(const char*) { ++requests; }
    static int validate(const char* address) {
        ++validations;
        EXPECT_STREQ(address, "127.0.0.1");
        return acceptMasters ? 1 : 0;
    }
};

// 127.0.0.1:port (0: the kernel's choice when bound).
inline sockaddr_in netLoopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A port that nobody held a moment ago (the kernel's choice for an ephemeral bind).
inline std::uint16_t netFreePort(int socketType) {
    const int fd = socket(AF_INET, socketType, 0);
    sockaddr_in address = netLoopback(0);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Opens the server on a free port (on 127.0.0.1 unless told otherwise); retries when another
// test took the port in the meantime. Returns the port, 0 on failure.
template <class Server>
std::uint16_t netStartOnFreePort(Server& server, int socketType,
                                 const char* interfaceAddress = "127.0.0.1") {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::uint16_t port = netFreePort(socketType);
        if (server.setListenPort(port) != RESULT_SUCCESS) return 0;
        const ResultCode result = server.startListening(interfaceAddress);
        if (result == RESULT_SUCCESS) return port;
        if (result != ERR_PORT_ALREADY_BOUND) return 0;
    }
    return 0;
}

// Runs service cycles until done() holds; false if a cycle fails or maxCycles pass first.
template <class Server, class Condition>
bool serveUntil(Server& server, Condition done, int maxCycles = 200) {
    for (int cycle = 0; cycle < maxCycles && !done(); ++cycle) {
        const ResultCode result = server.serveOnce();
        if (result != RESULT_SUCCESS) {
            ADD_FAILURE() << "serveOnce returned " << result;
            return false;
        }
    }
    return done();
}

inline bool netHasInput(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// One master connection (TCP) or master socket (UDP) on the loopback interface.
class NetTestMaster {
  public:
    // TCP: connects at once; the handshake completes in the listen backlog, before the
    // server accepts. receiveBuffer > 0 shrinks SO_RCVBUF before the connect.
    static NetTestMaster tcp(std::uint16_t port, int receiveBuffer = 0) {
        NetTestMaster master(socket(AF_INET, SOCK_STREAM, 0));
        // Every piece a test sends goes out at once, not held back for coalescing.
        const int one = 1;
        setsockopt(master.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (receiveBuffer > 0) {
            setsockopt(master.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        const sockaddr_in server = netLoopback(port);
        EXPECT_EQ(connect(master.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
        return master;
    }
    // UDP: datagrams go to the port; replies come back to this socket's own port.
    static NetTestMaster udp(std::uint16_t port) {
        NetTestMaster master(socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in server = netLoopback(port);
        EXPECT_EQ(connect(master.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
        return master;
    }

    NetTestMaster(NetTestMaster&& other) noexcept : fd(other.fd) { other.fd = -1; }
    NetTestMaster(const NetTestMaster&) = delete;
    NetTestMaster& operator=(const NetTestMaster&) = delete;
    ~NetTestMaster() { closeNow(); }

    void closeNow() {
        if (fd != -1) close(fd);
        fd = -1;
    }
    void sendBytes(const NetBytes& bytes) const {
        EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Without blocking; false when the socket did not take the whole request.
    bool trySend(const NetBytes& bytes) const {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(bytes.size());
    }
    [[nodiscard]] bool hasInput() const { return netHasInput(fd); }
    // Whatever is there now (up to 1024 bytes): one datagram, or the stream's pending bytes.
    [[nodiscard]] NetBytes receiveAvailable() const {
        NetBytes bytes(1024);
        const ssize_t n = recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }
    // The peer closed the connection and nothing unread is left before the end.
    [[nodiscard]] bool sawClose() const {
        if (!netHasInput(fd, 1000)) return false;
        std::uint8_t byte = 0;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    int fd = -1;

  private:
    explicit NetTestMaster(int descriptor) : fd(descriptor) {}
};

// Interrupts the calling thread's system calls with a handled SIGUSR1 every 10 ms until
// destroyed, as stopping and continuing the process does to a waiting server.
class NetSignalPoker {
  public:
    NetSignalPoker() : target(pthread_self()) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous);
        poker = std::thread([this] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                pthread_kill(target, SIGUSR1);
            }
        });
    }
    NetSignalPoker(const NetSignalPoker&) = delete;
    NetSignalPoker& operator=(const NetSignalPoker&) = delete;
    ~NetSignalPoker() {
        stop = true;
        poker.join();
        sigaction(SIGUSR1, &previous, nullptr);
    }

  private:
    pthread_t target;
    struct sigaction previous {};
    std::atomic<bool> stop{false};
    std::thread poker;
};

// Resets the callback log; a watchdog ends the test process if a service cycle hangs
// (a server that blocks on one master would otherwise stall the suite silently).
class NetTestBase : public ::testing::Test {
  protected:
    void SetUp() override {
        NetCallbackLog::reset();
        alarm(20);
    }
    void TearDown() override { alarm(0); }
};

// A TCP-family server (MODBUS/TCP or RTU over TCP) with slave 1 mapped, driven by the test
// as its master: cycles with nothing to do end after 50 ms.
template <class Server>
class NetStreamServerTest : public NetTestBase {
  protected:
    void SetUp() override {
        NetTestBase::SetUp();
        ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
        ASSERT_EQ(server.setMasterTimeout(50), RESULT_SUCCESS);
        server.setRequestCallback(NetCallbackLog::onRequest);
        server.setCloseCallback(NetCallbackLog::onClose);
    }
    void start() {
        port = netStartOnFreePort(server, SOCK_STREAM);
        ASSERT_NE(port, 0);
    }
    // Connects and runs cycles until the server has accepted the connection.
    NetTestMaster connectMaster(int receiveBuffer = 0) {
        const int before = server.getConnectionCount();
        NetTestMaster master = NetTestMaster::tcp(port, receiveBuffer);
        EXPECT_TRUE(serveUntil(server, [&] { return server.getConnectionCount() == before + 1; }));
        return master;
    }
    NetBytes exchange(const NetTestMaster& master, const NetBytes& request) {
        master.sendBytes(request);
        EXPECT_TRUE(serveUntil(server, [&] { return master.hasInput(); }));
        return master.receiveAvailable();
    }

    NetRegisterTable table;
    Server server;
    std::uint16_t port = 0;
};

// A datagram server (MODBUS UDP) with slave 1 mapped, open on a free port and driven by the
// test as its master: cycles with nothing to do end after 50 ms. beforeStart sets up what
// may only be set while the server is closed.
template <class Server>
class NetDatagramServerTest : public NetTestBase {
  protected:
    void SetUp() override {
        NetTestBase::SetUp();
        ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
        ASSERT_EQ(server.setMasterTimeout(50), RESULT_SUCCESS);
        server.setMasterValidator(NetCallbackLog::validate);
        server.setRequestCallback(NetCallbackLog::onRequest);
        beforeStart();
        port = netStartOnFreePort(server, SOCK_DGRAM);
        ASSERT_NE(port, 0);
    }
    virtual void beforeStart() {}
    // One datagram, one cycle; the reply if there was one (loopback delivers it at once).
    NetBytes roundTrip(const NetTestMaster& master, const NetBytes& datagram) {
        master.sendBytes(datagram);
        EXPECT_EQ(server.serveOnce(), RESULT_SUCCESS);
        return master.receiveAvailable();
    }

    NetRegisterTable table;
    Server server;
    std::uint16_t port = 0;
};

// MBAP ADU (request or reply): header with the length of unit id + PDU, then both.
inline NetBytes mbapAdu(std::uint16_t transactionId, std::uint8_t unitId, const NetBytes& pdu) {
    const std::size_t length = pdu.size() + 1;
    NetBytes adu{static_cast<std::uint8_t>(transactionId >> 8),
                 static_cast<std::uint8_t>(transactionId),
                 0,
                 0,
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length),
                 unitId};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

inline NetBytes concatBytes(NetBytes first, const NetBytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}
