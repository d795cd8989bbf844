// RTU over TCP frame assembly: a connection's byte stream, cut into segments that the
// input chooses, goes through FrameReassembler in RTU mode the way the RTU over TCP slave
// drives it (receive only while incomplete, take one frame at a time, give up on a frame
// that cannot be valid). Checked:
//  - a frame is 4..256 bytes and the next piece of the stream;
//  - a frame whose function code announces its length has exactly that length, the one
//    the serial RTU receiver predicts too; any other frame is everything held;
//  - nothing is lost or doubled: the frames taken plus the bytes still held are the stream
//    received so far;
//  - a frame is refused only when it announces more than 256 bytes, or announces nothing
//    and is shorter than 4 bytes; an incomplete frame is one whose announced length has
//    not arrived yet.
// The frame trace (bit 4 of the first byte: JSON, else text) sees the connection as the RTU
// over TCP slave reports it: OPEN, for each of the first 16 frames an RX line and its DROP
// (a slave address beyond 247 is not served, a wrong CRC) or a TX line of the same bytes
// read as a reply, the DROP of a frame refused as too short or too long, and the CLOSE;
// every line must be well formed (FuzzTrace.h).

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/MbusProtocol.h"
#include "fuzz/ChunkedInput.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTrace.h"
#include "net/FrameReassembler.h"
#include "serial/FrameChecks.h"
#include "serial/MbusRtuSlaveProtocol.h"

namespace {

using State = FrameReassembler::State;

constexpr std::size_t MAX_FRAME = FrameReassembler::RTU_MAX_FRAME_LENGTH;
constexpr std::size_t MIN_FRAME = FrameReassembler::RTU_MIN_FRAME_LENGTH;
constexpr std::uint8_t LAST_SERVED_ADDRESS = 247;
// The input's first byte picks the trace's format; bits 0-3 are ChunkedInput's.
constexpr std::uint8_t TRACE_JSON_BIT = 0x10;
// Frames traced per input: the trace costs far more than the reassembly, and a few frames
// of every kind the fuzzer finds show its formatting as well as hundreds would.
constexpr std::size_t TRACED_FRAMES = 16;

bool crcValid(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t covered = length - 2;
    const std::uint16_t crc = crc16(bytes, static_cast<unsigned>(covered), CRC16_INITIAL_BYTE);
    return bytes[covered] == (crc & 0xFF) && bytes[covered + 1] == (crc >> 8);
}

// A frame taken: RX, then its DROP (a slave not served, a wrong CRC) or else its bytes as a
// reply.
void traceFrame(FrameTrace& trace, const FrameEndpoint& peer, const std::uint8_t* frame,
                std::size_t length) {
    trace.frameReceived(peer, frame, length);
    if (frame[0] > LAST_SERVED_ADDRESS) {
        trace.frameDropped(peer, DropReason::UNIT_NOT_SERVED, frame, length);
    } else if (!crcValid(frame, length)) {
        trace.frameDropped(peer, DropReason::CHECKSUM_MISMATCH, frame, length);
    } else {
        trace.replySent(peer, frame, length, (length & 1) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // On the heap, so that AddressSanitizer sees a write beyond the object.
    static const std::unique_ptr<FrameReassembler> frames =
        std::make_unique<FrameReassembler>(FrameReassembler::Framing::RTU);
    static const std::unique_ptr<FuzzTrace> traces =
        std::make_unique<FuzzTrace>(PROTOCOL_RTU_OVER_TCP, "0-247");
    FuzzTracedFormat& trace = traces->format(size > 0 && (data[0] & TRACE_JSON_BIT) != 0);
    frames->clear();
    ChunkedInput input(data, size);
    const std::uint8_t* stream = input.bytes();
    const FuzzStreamPeer peer(static_cast<std::uint16_t>(40000 + size), static_cast<int>(size % 32));
    trace.connectionOpened(peer.at());

    std::size_t takenBytes = 0;
    std::size_t traced = 0;
    for (;;) {
        if (frames->state() == State::INCOMPLETE) {
            if (input.exhausted()) break;
            const std::size_t room = frames->freeSpaceSize();
            fuzzCheck(room > 0, "no room while a frame is incomplete");
            fuzzCheck(frames->heldBytes() + room <= MAX_FRAME, "room beyond the largest frame");
            const std::uint8_t* segment = nullptr;
            const std::size_t n = input.next(room, &segment);
            std::memcpy(frames->freeSpace(), segment, n);
            trace.bytesReceived(peer.at(), segment, n);
            frames->commit(n);
            trace.endCycle();
        }
        const State state = frames->state();
        if (state == State::INVALID) break;
        if (state == State::INCOMPLETE) continue;

        const std::uint8_t* frame = frames->frame();
        const std::size_t length = frames->frameLength();
        const std::size_t held = frames->heldBytes();
        fuzzCheck(length >= MIN_FRAME && length <= MAX_FRAME, "frame length out of 4..256");
        fuzzCheck(held >= length, "frame longer than the bytes held");
        fuzzCheck(input.offered() - takenBytes == held, "bytes lost or doubled");
        fuzzCheck(std::memcmp(frame, stream + takenBytes, length) == 0,
                  "frame is not the next piece of the stream");
        if (++traced <= TRACED_FRAMES) traceFrame(trace, peer.at(), frame, length);
        const long announced = fuzzAnnouncedRtuLength(frame, length);
        const int serialPrediction =
            MbusRtuSlaveProtocol::predictFrameLength(frame, static_cast<int>(length));
        if (announced == FUZZ_RTU_NONE) {
            fuzzCheck(length == held, "unannounced frame is not everything held");
            fuzzCheck(serialPrediction == 0, "serial receiver predicts a length");
        } else {
            fuzzCheck(static_cast<long>(length) == announced, "frame not of its announced length");
            fuzzCheck(serialPrediction == announced, "serial receiver predicts another length");
        }
        frames->consumeFrame();
        takenBytes += length;
    }

    const std::size_t held = frames->heldBytes();
    fuzzCheck(takenBytes + held == input.offered(), "bytes lost or doubled");
    fuzzCheck(std::memcmp(frames->frame(), stream + takenBytes, held) == 0,
              "held bytes differ from the stream");
    const long announced = fuzzAnnouncedRtuLength(frames->frame(), held);
    if (frames->state() == State::INVALID) {
        trace.frameDropped(peer.at(),
                            held < MIN_FRAME ? DropReason::FRAME_TOO_SHORT
                                             : DropReason::FRAME_TOO_LONG,
                            frames->frame(), held);
        trace.connectionClosed(peer.at(), CloseReason::FRAME_REFUSED);
    } else {
        trace.connectionClosed(peer.at(), CloseReason::PEER_CLOSED);
    }
    trace.check();
    if (frames->state() == State::INVALID) {
        const bool tooShort = announced == FUZZ_RTU_NONE && held < MIN_FRAME;
        const bool tooLong = announced > static_cast<long>(MAX_FRAME);
        fuzzCheck(tooShort || tooLong, "a frame that can be valid was refused");
    } else {
        fuzzCheck(input.exhausted(), "receiving stopped early");
        fuzzCheck(announced == FUZZ_RTU_NOT_YET || announced > static_cast<long>(held),
                  "a whole frame is held but not reported complete");
        fuzzCheck(announced <= static_cast<long>(MAX_FRAME), "an overlong frame is awaited");
    }

    frames->clear();
    fuzzCheck(frames->heldBytes() == 0 && frames->state() == State::INCOMPLETE &&
                  frames->freeSpaceSize() == MAX_FRAME,
              "clear left something behind");
    return 0;
}
