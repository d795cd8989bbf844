/*
 * Works out after every commit or consume whether the held bytes are an incomplete, complete or
 * invalid frame under the current framing, setting expectedLength and currentState together.
 * consumeFrameWithRest moves what follows a frame to the front and evaluates again, so a segment
 * with several requests yields them one at a time.
 */
#include "net/FrameReassembler.h"

#include <cassert>
#include <cstring>

#include "serial/FrameChecks.h"

FrameReassembler::FrameReassembler(Framing initialFraming) : framing(initialFraming) {}

void FrameReassembler::setFraming(Framing newFraming) {
    // Bytes held under the old framing are dropped along with it.
    framing = newFraming;
    clear();
}

void FrameReassembler::consumeFrameWithRest() {
    const std::size_t rest = heldCount - expectedLength;
    // memmove, not memcpy: the rest overlaps the frame it replaces. frameAnnounced is reset so
    // takeNewFrame reports the next frame once, which evaluate may find already complete.
    std::memmove(buffer, buffer + expectedLength, rest);
    heldCount = rest;
    expectedLength = 0;
    frameAnnounced = false;
    evaluate();
}

void FrameReassembler::evaluate() {
    if (framing == Framing::MBAP) {
        evaluateMbap();
    } else {
        evaluateRtu();
    }
}

void FrameReassembler::evaluateMbap() {
    // Reset first so that each early return leaves INCOMPLETE with no known length.
    expectedLength = 0;
    currentState = State::INCOMPLETE;
    if (heldCount < MBAP_HEADER_LENGTH) return;
    const std::size_t lengthField = MbapHeader::requestLength(buffer);
    if (lengthField == 0) {
        currentState = State::INVALID;
        return;
    }
    // Example: a length field of 6 gives 6 + 6 = 12 bytes; fewer than 12 held stays INCOMPLETE.
    expectedLength = MBAP_HEADER_LENGTH + lengthField;
    if (heldCount >= expectedLength) currentState = State::COMPLETE;
}

void FrameReassembler::evaluateRtu() {
    expectedLength = 0;
    currentState = State::INCOMPLETE;
    const int predicted = predictRtuRequestLength(buffer, static_cast<int>(heldCount));
    if (predicted == 0) return;  // the length is not told yet
    std::size_t length = static_cast<std::size_t>(predicted);
    if (predicted == RTU_LENGTH_UNKNOWN) {
        // No length can be predicted: the frame is what has arrived.
        if (heldCount < RTU_MIN_FRAME_LENGTH) {
            currentState = State::INVALID;
            return;
        }
        // Taking what has arrived makes the frame COMPLETE at once.
        length = heldCount;
    }
    if (length > RTU_MAX_FRAME_LENGTH) {
        currentState = State::INVALID;
        return;
    }
    expectedLength = length;
    if (heldCount >= expectedLength) currentState = State::COMPLETE;
}
