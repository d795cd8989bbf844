// MODBUS/TCP request reassembly: a connection's byte stream, cut into segments that the
// input chooses, goes through FrameReassembler in MBAP mode the way the TCP slave drives
// it (receive only while incomplete, count each request once, take one complete ADU at
// a time, give up on an invalid header). Checked against a plain walk over the same bytes:
//  - every complete ADU has protocol id 0, a length field of 1..254 and exactly
//    6 + length bytes, and it is the next piece of the stream;
//  - nothing is lost or doubled: the ADUs taken plus the bytes still held are the stream
//    received so far;
//  - an invalid header is reported where the walk finds it, and nothing after it is served;
//  - each request is announced exactly once, no later than it is taken.
// The frame trace (bit 4 of the first byte: JSON, else text) sees the connection as the TCP
// slave reports it: OPEN, for each of the first 16 ADUs an RX line and either its DROP (a
// unit beyond 247 counts as not served) or a TX line of the same bytes read as a reply,
// the DROP of an invalid header, and the CLOSE; every line must be well formed
// (FuzzTrace.h).

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/MbusProtocol.h"
#include "fuzz/ChunkedInput.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTrace.h"
#include "net/FrameReassembler.h"

namespace {

using State = FrameReassembler::State;

constexpr std::size_t HEADER = FrameReassembler::MBAP_HEADER_LENGTH;
constexpr std::uint8_t LAST_SERVED_UNIT = 247;
// The input's first byte picks the trace's format; bits 0-3 are ChunkedInput's.
constexpr std::uint8_t TRACE_JSON_BIT = 0x10;
// Frames traced per input: the trace costs far more than the reassembly, and a few frames
// of every kind the fuzzer finds show its formatting as well as hundreds would.
constexpr std::size_t TRACED_FRAMES = 16;

bool headerValid(const std::uint8_t* header) {
    const std::uint16_t length = getBe16(header + 4);
    return getBe16(header + 2) == 0 && length >= 1 && length <= 254;
}

// The stream as the protocol defines it: consecutive ADUs up to the first invalid header
// or the first ADU that is not whole yet.
struct Walk {
    std::size_t frames = 0;
    std::size_t frameBytes = 0;  // where the ADUs end
    bool invalid = false;        // an invalid header starts at frameBytes
};

Walk walkStream(const std::uint8_t* stream, std::size_t size) {
    Walk walk;
    while (size - walk.frameBytes >= HEADER) {
        const std::uint8_t* header = stream + walk.frameBytes;
        if (!headerValid(header)) {
            walk.invalid = true;
            break;
        }
        const std::size_t aduLength = HEADER + getBe16(header + 4);
        if (size - walk.frameBytes < aduLength) break;
        walk.frameBytes += aduLength;
        ++walk.frames;
    }
    return walk;
}

// An ADU taken: RX, then its DROP for a unit not served, or else its bytes as a reply.
void traceFrame(FrameTrace& trace, const FrameEndpoint& peer, const std::uint8_t* adu,
                std::size_t length) {
    trace.frameReceived(peer, adu, length);
    if (adu[HEADER] > LAST_SERVED_UNIT) {
        trace.frameDropped(peer, DropReason::UNIT_NOT_SERVED, adu, length);
    } else {
        trace.replySent(peer, adu, length, (length & 1) == 0);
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
        std::make_unique<FrameReassembler>(FrameReassembler::Framing::MBAP);
    static const std::unique_ptr<FuzzTrace> traces =
        std::make_unique<FuzzTrace>(PROTOCOL_TCP, "0-247");
    FuzzTracedFormat& trace = traces->format(size > 0 && (data[0] & TRACE_JSON_BIT) != 0);
    frames->clear();
    ChunkedInput input(data, size);
    const std::uint8_t* stream = input.bytes();
    const FuzzStreamPeer peer(static_cast<std::uint16_t>(40000 + size), static_cast<int>(size % 32));
    trace.connectionOpened(peer.at());

    std::size_t taken = 0;  // ADUs taken from the front
    std::size_t takenBytes = 0;
    std::size_t announced = 0;  // takeNewFrame() results that were true
    std::size_t traced = 0;
    for (;;) {
        if (frames->state() == State::INCOMPLETE) {
            if (input.exhausted()) break;
            const std::size_t room = frames->freeSpaceSize();
            fuzzCheck(room > 0, "no room while a request is incomplete");
            fuzzCheck(frames->heldBytes() + room <= FrameReassembler::MBAP_MAX_ADU_LENGTH,
                      "room beyond the largest ADU");
            const std::uint8_t* segment = nullptr;
            const std::size_t n = input.next(room, &segment);
            std::memcpy(frames->freeSpace(), segment, n);
            trace.bytesReceived(peer.at(), segment, n);
            frames->commit(n);
            trace.endCycle();
        }
        if (frames->takeNewFrame()) {
            ++announced;
            fuzzCheck(!frames->takeNewFrame(), "request announced twice");
        }
        const State state = frames->state();
        if (state == State::INVALID) break;
        if (state == State::INCOMPLETE) continue;

        const std::uint8_t* adu = frames->frame();
        const std::size_t length = frames->frameLength();
        fuzzCheck(headerValid(adu), "complete ADU with an invalid header");
        fuzzCheck(length == HEADER + getBe16(adu + 4), "ADU length differs from its header");
        fuzzCheck(frames->heldBytes() >= length, "ADU longer than the bytes held");
        fuzzCheck(announced == taken + 1, "ADU taken without being announced once");
        fuzzCheck(input.offered() - takenBytes == frames->heldBytes(), "bytes lost or doubled");
        fuzzCheck(std::memcmp(adu, stream + takenBytes, length) == 0,
                  "ADU is not the next piece of the stream");
        if (++traced <= TRACED_FRAMES) traceFrame(trace, peer.at(), adu, length);
        frames->consumeFrame();
        ++taken;
        takenBytes += length;
    }

    const std::size_t offered = input.offered();
    const std::size_t held = frames->heldBytes();
    fuzzCheck(takenBytes + held == offered, "bytes lost or doubled");
    fuzzCheck(std::memcmp(frames->frame(), stream + takenBytes, held) == 0,
              "held bytes differ from the stream");

    const Walk walk = walkStream(stream, offered);
    fuzzCheck(taken == walk.frames && takenBytes == walk.frameBytes,
              "ADUs differ from the protocol's");
    if (frames->state() == State::INVALID) {
        trace.frameDropped(peer.at(), DropReason::MBAP_HEADER_INVALID, frames->frame(), held);
        trace.connectionClosed(peer.at(), CloseReason::FRAME_REFUSED);
    } else {
        trace.connectionClosed(peer.at(), CloseReason::PEER_CLOSED);
    }
    trace.check();
    if (frames->state() == State::INVALID) {
        fuzzCheck(walk.invalid, "valid stream reported invalid");
        fuzzCheck(!frames->takeNewFrame(), "invalid header announced as a request");
    } else {
        fuzzCheck(!walk.invalid, "invalid header not reported");
        fuzzCheck(input.exhausted(), "receiving stopped early");
        // A request whose header is in is announced before its PDU has arrived (at the
        // latest when the next bytes come, which is when the server asks).
        if (frames->takeNewFrame()) ++announced;
        fuzzCheck(announced == taken + (held >= HEADER ? 1 : 0), "announcements miscounted");
    }

    frames->clear();
    fuzzCheck(frames->heldBytes() == 0 && frames->state() == State::INCOMPLETE &&
                  frames->freeSpaceSize() == FrameReassembler::MBAP_MAX_ADU_LENGTH,
              "clear left something behind");
    return 0;
}
