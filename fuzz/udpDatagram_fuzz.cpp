// MODBUS UDP datagram checks and service: each input is one received datagram, handed to
// the server's datagram step as the service cycle hands it a received one (the real size
// is passed on, so inputs beyond 260 bytes are oversized datagrams that the receive cut).
// The first input byte sets the scene, the rest is the datagram:
//   bit 0: the server serves unit 1 only (else every unit, as by default)
//   bit 1: the master validator rejects the sender
//   bit 2: the frame trace writes JSON (else text)
// Checked:
//  - a datagram that fails its header checks reaches neither the validator nor a counter,
//    and gets no reply;
//  - a passed datagram is counted; one for a served unit is handed to the tables and gets
//    exactly one reply when it has a function code: MBAP with the request's transaction
//    id and unit id, protocol id 0, a length field that matches the reply, a function code
//    equal to the request's (with bit 7 in an exception reply of 3 bytes);
//  - the request context names the datagram's unit, transaction id and sender;
//  - the frame trace writes a well-formed line for the datagram, its drop and its reply
//    (FuzzTrace.h).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/MbusProtocol.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTrace.h"
#include "net/MbusUdpSlaveProtocol.h"

namespace {

constexpr std::size_t HEADER = 6;
constexpr std::uint8_t SINGLE_UNIT = 1;
constexpr std::uint16_t SENDER_PORT = 40502;

int validations = 0;
bool rejectSender = false;
int requestCallbacks = 0;

int validateSender(const char* masterAddress) {
    ++validations;
    fuzzCheck(std::strcmp(masterAddress, "127.0.0.1") == 0, "validator got another address");
    return rejectSender ? 0 : 1;
}

void countRequest(const char* masterAddress) {
    ++requestCallbacks;
    fuzzCheck(std::strcmp(masterAddress, "127.0.0.1") == 0, "request callback got another address");
}

class FuzzUdpServer : public MbusUdpSlaveProtocol {
  public:
    FuzzUdpServer(int singleUnit, const char* unitsServed)
        : trace(PROTOCOL_UDP, unitsServed) {
        fuzzMapTables(*this, 0, MBUS_MAX_SLAVE_ADDRESS, singleUnit);
        setMasterValidator(validateSender);
        setRequestCallback(countRequest);
        sender.v4.sin_family = AF_INET;
        sender.v4.sin_port = htons(SENDER_PORT);
        sender.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    // One received datagram of size bytes, of which the buffer holds what fits.
    void receive(const std::uint8_t* datagram, std::size_t size) {
        replies.clear();
        std::memcpy(aduBuffer, datagram, std::min(size, sizeof aduBuffer));
        serveDatagram(size, sender);
    }

    const RequestContext& context() const { return requestContext; }

    std::vector<std::vector<std::uint8_t>> replies;
    FuzzTrace trace;

  protected:
    bool sendReply(const std::uint8_t adu[], std::size_t length,
                   const IpSocketAddress& to) override {
        fuzzCheck(to.v4.sin_addr.s_addr == sender.v4.sin_addr.s_addr &&
                      to.v4.sin_port == sender.v4.sin_port,
                  "reply to another address");
        fuzzCheck(length <= MAX_ADU_LENGTH, "reply longer than 260 bytes");
        replies.emplace_back(adu, adu + length);
        return true;
    }

  private:
    IpSocketAddress sender{};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<FuzzUdpServer> everyUnit = std::make_unique<FuzzUdpServer>(-1, "0-255");
    static const std::unique_ptr<FuzzUdpServer> oneUnit =
        std::make_unique<FuzzUdpServer>(SINGLE_UNIT, "1");
    if (size == 0) return 0;
    const bool single = (data[0] & 1) != 0;
    rejectSender = (data[0] & 2) != 0;
    FuzzUdpServer& server = single ? *oneUnit : *everyUnit;
    const std::uint8_t* request = data + 1;
    const std::size_t n = size - 1;

    const std::uint64_t received = server.getReceivedRequestCount();
    const std::uint64_t served = server.getServedRequestCount();
    validations = 0;
    requestCallbacks = 0;
    FuzzTracedFormat& trace = server.trace.format((data[0] & 4) != 0);
    server.setFrameObserver(&trace);
    server.receive(request, n);
    trace.endCycle();
    trace.check();

    const bool headerPasses = n >= HEADER + 1 && n <= MbusUdpSlaveProtocol::MAX_ADU_LENGTH &&
                              getBe16(request + 4) + HEADER == n && getBe16(request + 2) == 0;
    const bool accepted = headerPasses && !rejectSender;
    const bool unitServed = accepted && (!single || request[HEADER] == SINGLE_UNIT);
    fuzzCheck(validations == (headerPasses ? 1 : 0), "validator asked for a failed datagram");
    fuzzCheck(server.getReceivedRequestCount() == received + (accepted ? 1 : 0),
              "received count wrong");
    fuzzCheck(server.getServedRequestCount() == served + (unitServed ? 1 : 0),
              "served count wrong");
    fuzzCheck(requestCallbacks == (unitServed ? 1 : 0), "request callback count wrong");
    if (!unitServed) {
        fuzzCheck(server.replies.empty(), "reply to a dropped datagram");
        return 0;
    }

    const RequestContext& context = server.context();
    fuzzCheck(context.transportKind == TRANSPORT_UDP, "transport kind");
    fuzzCheck(context.slaveAddress == request[HEADER], "context slave address");
    fuzzCheck(context.transactionId == getBe16(request), "context transaction id");
    // Unit id alone: no function code, nothing to answer.
    if (n == HEADER + 1) {
        fuzzCheck(server.replies.empty(), "reply to a request without a function code");
        return 0;
    }
    fuzzCheck(server.replies.size() == 1, "not exactly one reply");
    const std::vector<std::uint8_t>& reply = server.replies.front();
    fuzzCheck(reply.size() >= HEADER + 3, "reply shorter than an exception reply");
    fuzzCheck(getBe16(reply.data()) == getBe16(request), "reply transaction id");
    fuzzCheck(getBe16(reply.data() + 2) == 0, "reply protocol id");
    fuzzCheck(getBe16(reply.data() + 4) + HEADER == reply.size(), "reply length field");
    fuzzCheck(reply[HEADER] == request[HEADER], "reply unit id");
    const std::uint8_t function = request[HEADER + 1];
    const std::uint8_t replyFunction = reply[HEADER + 1];
    fuzzCheck(replyFunction == function || replyFunction == (function | MBUS_EXCEPTION_FLAG),
              "reply function code");
    if ((replyFunction & MBUS_EXCEPTION_FLAG) != 0) {
        fuzzCheck(reply.size() == HEADER + 3, "exception reply not 3 bytes");
        fuzzCheck(reply[HEADER + 2] >= MBUS_ILLEGAL_FUNCTION &&
                      reply[HEADER + 2] <= MBUS_SLAVE_DEVICE_FAILURE,
                  "exception code");
    }
    return 0;
}
