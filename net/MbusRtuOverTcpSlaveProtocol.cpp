#include "net/MbusRtuOverTcpSlaveProtocol.h"

#include <cstring>

#include "serial/FrameChecks.h"

static constexpr std::size_t CRC_LENGTH = 2;
// SO_RCVBUF of the accepted connections.
static constexpr int RTU_CONNECTION_RECEIVE_BUFFER = 4096;

MbusRtuOverTcpSlaveProtocol::MbusRtuOverTcpSlaveProtocol()
    : MbusTcpSlaveProtocol(FrameReassembler::Framing::RTU) {
    requestContext.transportKind = TRANSPORT_RTU_OVER_TCP;
    listenPort = DEFAULT_LISTEN_PORT;
    connectionReceiveBufferSize = RTU_CONNECTION_RECEIVE_BUFFER;
}

bool MbusRtuOverTcpSlaveProtocol::serveConnection(int k, bool readable) {
    FrameReassembler& frames = connectionFrames[k];
    if (frames.state() == FrameReassembler::State::INCOMPLETE) {
        if (!readable) return true;
        switch (receiveInto(k)) {
            case ReceiveResult::GONE:
                ++receivedRequestCount;
                return false;
            case ReceiveResult::NOTHING:
                return true;
            case ReceiveResult::DATA:
                break;
        }
        if (frames.state() == FrameReassembler::State::INCOMPLETE) return true;
    }
    // Every frame is counted once, also one that is then refused.
    ++receivedRequestCount;
    if (frames.state() == FrameReassembler::State::INVALID) return false;

    const std::size_t frameLength = frames.frameLength();
    std::memcpy(frameBuffer, frames.frame(), frameLength);
    frames.consumeFrame();

    const std::uint8_t slaveAddress = frameBuffer[0];
    if (dataTables[slaveAddress] == nullptr) return false;
    const std::size_t dataLength = frameLength - CRC_LENGTH;
    const std::uint16_t crc =
        crc16(frameBuffer, static_cast<unsigned>(dataLength), CRC16_INITIAL_BYTE);
    // Low byte first on the wire.
    if (frameBuffer[dataLength] != (crc & 0xFF) || frameBuffer[dataLength + 1] != (crc >> 8))
        return false;

    requestContext.slaveAddress = slaveAddress;
    requestContext.masterAddress = peerAddressText(k);
    const int replyLength = processRequest(frameBuffer, static_cast<int>(dataLength));
    SendResult sent = SendResult::SENT;
    if (replyLength > 0) {
        const std::size_t replyDataLength = static_cast<std::size_t>(replyLength);
        const std::uint16_t replyCrc =
            crc16(frameBuffer, static_cast<unsigned>(replyDataLength), CRC16_INITIAL_BYTE);
        frameBuffer[replyDataLength] = static_cast<std::uint8_t>(replyCrc & 0xFF);
        frameBuffer[replyDataLength + 1] = static_cast<std::uint8_t>(replyCrc >> 8);
        sent = sendReply(k, frameBuffer, replyDataLength + CRC_LENGTH);
    }
    finishRequest(k, slaveAddress);
    return sent == SendResult::SENT;
}
