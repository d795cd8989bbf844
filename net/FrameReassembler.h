#pragma once
// Per-connection reassembly of requests from a TCP byte stream. A stream segment may carry
// part of a request or several of them; this buffer keeps what has arrived across receive
// calls, finds where the first request ends and keeps the bytes that follow it for later.
// Two framings:
//
//   MBAP:  | transaction id (2) | protocol id (2) | length (2) | unit id (1) | PDU |
//          The length field counts the unit id and PDU (1..254), so an ADU is 7..260
//          bytes; a protocol id other than 0 or a length outside 1..254 is invalid as soon
//          as the 6 header bytes are there.
//
//   RTU:   | slave address (1) | function code (1) | data | CRC (2, low byte first) |
//          The length follows from the function code (predictRtuRequestLength), at most
//          256. For any other function code the frame is whatever has arrived, which must
//          be at least 4 bytes.
//
// The buffer is fixed (no allocation); the owner receives straight into freeSpace() and
// reports the count with commit(). Pure bookkeeping: no socket, no time.

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "net/MbapHeader.h"

class FrameReassembler {
  public:
    enum class Framing { MBAP, RTU };
    enum class State {
        INCOMPLETE,  // more bytes are needed before a frame can be taken
        COMPLETE,    // frame() holds a whole frame of frameLength() bytes
        INVALID,     // the held bytes cannot start a valid frame; the connection must go
    };

    static constexpr std::size_t MBAP_HEADER_LENGTH = MbapHeader::LENGTH;
    static constexpr std::size_t MBAP_MAX_ADU_LENGTH = MbapHeader::MAX_ADU_LENGTH;
    static constexpr std::size_t RTU_MAX_FRAME_LENGTH = 256;
    static constexpr std::size_t RTU_MIN_FRAME_LENGTH = 4;
    static constexpr std::size_t CAPACITY = MBAP_MAX_ADU_LENGTH;

    explicit FrameReassembler(Framing framing = Framing::MBAP);

    // Chooses the framing and drops everything held.
    void setFraming(Framing newFraming);
    [[nodiscard]] Framing getFraming() const { return framing; }
    // Drops everything held (a new connection starts empty).
    void clear() {
        heldCount = 0;
        expectedLength = 0;
        currentState = State::INCOMPLETE;
        frameAnnounced = false;
    }

    // Where the next received bytes go, and how many may go there. Never 0 while the state
    // is INCOMPLETE: a frame in progress always fits.
    [[nodiscard]] std::uint8_t* freeSpace() { return buffer + heldCount; }
    [[nodiscard]] std::size_t freeSpaceSize() const { return limit() - heldCount; }
    // Adds n received bytes (at most freeSpaceSize()) and looks at the frame again.
    void commit(std::size_t n) {
        assert(n <= freeSpaceSize());
        heldCount += n;
        evaluate();
    }

    [[nodiscard]] State state() const { return currentState; }
    // The frame at the start of the held bytes; its length is valid while COMPLETE.
    [[nodiscard]] const std::uint8_t* frame() const { return buffer; }
    [[nodiscard]] std::size_t frameLength() const { return expectedLength; }
    [[nodiscard]] std::size_t heldBytes() const { return heldCount; }

    // True exactly once per frame, as soon as its length is known and valid (for MBAP: the
    // header is complete and valid), so that each request is counted once.
    [[nodiscard]] bool takeNewFrame() {
        if (frameAnnounced || expectedLength == 0 || currentState == State::INVALID) return false;
        frameAnnounced = true;
        return true;
    }

    // Drops the complete frame at the front and keeps the bytes that follow it, which may
    // already form the next frame. Only valid while COMPLETE.
    void consumeFrame() {
        assert(currentState == State::COMPLETE);
        if (heldCount == expectedLength) {
            // The usual case, one request per segment: nothing follows it.
            clear();
            return;
        }
        consumeFrameWithRest();
    }

  private:
    [[nodiscard]] std::size_t limit() const {
        return framing == Framing::MBAP ? MBAP_MAX_ADU_LENGTH : RTU_MAX_FRAME_LENGTH;
    }
    void consumeFrameWithRest();
    void evaluate();
    void evaluateMbap();
    void evaluateRtu();

    std::uint8_t buffer[CAPACITY];
    std::size_t heldCount = 0;
    // Length of the frame at the front; 0 while not yet known.
    std::size_t expectedLength = 0;
    State currentState = State::INCOMPLETE;
    bool frameAnnounced = false;
    Framing framing;
};
