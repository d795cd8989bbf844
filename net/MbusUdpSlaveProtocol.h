#pragma once
// MODBUS UDP slave: one datagram socket; each service cycle waits for one datagram
// carrying an MBAP header and PDU, serves it and sends the reply to the address and port
// it came from. A datagram that fails a check is dropped without a reply. No connections,
// no idle time-out. A datagram for a unit that a pass-through takes waits in a table of
// its own for the device's reply while further datagrams are served.

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "engine/DeadlineTimer.h"
#include "engine/ResultCode.h"
#include "net/HeldReply.h"
#include "net/IpAddress.h"
#include "net/MbapHeader.h"
#include "net/MbusIpServerBase.h"

class MbusUdpSlaveProtocol : public MbusIpServerBase, private PassedReplies {
  public:
    static constexpr std::size_t MAX_ADU_LENGTH = MbapHeader::MAX_ADU_LENGTH;
    // Datagrams waiting for a device's reply at once; one more gets exception 06 (busy).
    static constexpr int MAX_PASSED_DATAGRAMS = 64;

    MbusUdpSlaveProtocol();

    using MbusIpServerBase::startListening;
    [[nodiscard]] ResultCode startListening(const char* interfaceAddress) override;
    // Forgets the datagrams still waiting for a device's reply, then closes the socket.
    void closeServer() override;

    // Waits up to masterTimeout (0: no limit) and handles at most one datagram. Returns 0
    // whether it was served, dropped or nothing came; otherwise the failure of the wait.
    [[nodiscard]] ResultCode serveOnce() override;

    // The socket's receive buffer from the next startListening on: room for datagrams that
    // wait while one is served (the kernel doubles it for its overhead and may cap it).
    // The default holds one maximum-size ADU, so masters sending at once lose datagrams;
    // the frame observer is told how many. ERR_ILLEGAL_STATE while open.
    [[nodiscard]] ResultCode setReceiveBufferSize(std::uint32_t bytes);

  protected:
    // Everything a cycle does with one datagram once it has been received into aduBuffer:
    // the header checks, the validator, the request processor, the reply and the counters.
    // n is the datagram's real size, which may exceed the buffer. Split from the waiting
    // and receiving so that a fuzz driver can feed datagrams without a socket.
    void serveDatagram(std::size_t n, const IpSocketAddress& sender);
    // Sends one reply to the datagram's sender; true when it left whole. A failure is
    // only reported to the frame observer.
    virtual bool sendReply(const std::uint8_t adu[], std::size_t length,
                           const IpSocketAddress& sender);

    // The sender's address text; converted only when the sender differs from the last one.
    const char* senderText(const IpSocketAddress& sender);

    // A datagram that gets no reply: its first held bytes and why.
    void dropDatagram(const FrameEndpoint& endpoint, DropReason reason, std::size_t held);

    // Receives one datagram and holds the reply, built in place.
    std::uint8_t aduBuffer[MAX_ADU_LENGTH];

  private:
    // serveOnce after its prologue; passing: a pass-through is installed.
    template <bool passing>
    [[nodiscard]] ResultCode serveCycle();
    // Replies that wait for their time (a delay, the second piece of a split reply). While
    // all are taken, arriving datagrams are dropped.
    static constexpr int MAX_HELD_REPLIES = 32;
    struct HeldDatagram {
        IpSocketAddress to{};
        HeldReply reply;
    };

    // A datagram with the pass-through: where its reply goes, the request's MBAP header
    // and unit id, and the fault answer that shapes the reply.
    struct PassedDatagram {
        IpSocketAddress to{};
        std::uint8_t header[MbapHeader::LENGTH] = {};
        std::uint8_t unit = 0;
        FaultAction action;
        bool active = false;
    };

    // The end of every answered datagram: the reply of replyLength bytes (unit id and PDU,
    // after the MBAP header in aduBuffer) sent to to as action shapes it, then the counters.
    void sendShaped(int replyLength, const IpSocketAddress& to, std::uint8_t unitId,
                    const FaultAction& action, const FrameEndpoint& endpoint);
    // passRequest for the request in aduBuffer, filed in a free PassedDatagram; 06 when
    // none is free.
    int passDatagram(int requestSize, const IpSocketAddress& sender, FaultAction& action);
    void passedReply(std::uint64_t ticket, const std::uint8_t reply[], std::size_t length) override;
    // Adds the pass-through's descriptor to the wait's sets; returns it, -1 for none.
    int watchPassThrough(fd_set& readSet, fd_set& writeSet, bool& forWriting, int& maxFd) const;

    // The reply of length bytes in aduBuffer, changed as the action says, into a free slot.
    void holdReply(std::size_t length, const IpSocketAddress& to, const FaultAction& action);
    // Shortens timeout to the nearest held reply; false when none is held.
    bool nearestHeldReply(timeval& timeout) const;
    void sendDueReplies();
    // Shortens timeout (limited: it bounds the wait) to due when that comes first; true when
    // it did. The two below do it for the timed work's and the pass-through's due time.
    static bool boundBy(const timespec& due, timeval& timeout, bool& limited);
    bool boundByTimedWork(timeval& timeout, bool& limited) const;
    bool boundByPassThrough(timeval& timeout, bool& limited) const;

    // Reports datagrams that the kernel dropped, from the drop count that came with one.
    void noteKernelDrops(msghdr& message);

    HeldDatagram heldReplies[MAX_HELD_REPLIES];
    PassedDatagram passedDatagrams[MAX_PASSED_DATAGRAMS];
    int heldCount = 0;
    std::uint32_t receiveBufferSize = MAX_ADU_LENGTH;
    // The socket's drop count as last reported.
    std::uint32_t kernelDrops = 0;
    IpSocketAddress lastSender{};
    char lastSenderText[IP_ADDRESS_TEXT_SIZE] = {};
};
