#include "net/FrameReassembler.h"

#include <cassert>
#include <cstring>

#include "engine/MbusProtocol.h"

FrameReassembler::FrameReassembler(Framing initialFraming) : framing(initialFraming) {}

void FrameReassembler::setFraming(Framing newFraming) {
    framing = newFraming;
    clear();
}

void FrameReassembler::clear() {
    heldCount = 0;
    expectedLength = 0;
    currentState = State::INCOMPLETE;
    frameAnnounced = false;
}

void FrameReassembler::commit(std::size_t n) {
    assert(n <= freeSpaceSize());
    heldCount += n;
    evaluate();
}

bool FrameReassembler::takeNewFrame() {
    if (frameAnnounced || expectedLength == 0 || currentState == State::INVALID) return false;
    frameAnnounced = true;
    return true;
}

void FrameReassembler::consumeFrame() {
    assert(currentState == State::COMPLETE);
    const std::size_t rest = heldCount - expectedLength;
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
    expectedLength = 0;
    currentState = State::INCOMPLETE;
    if (heldCount < MBAP_HEADER_LENGTH) return;
    const std::uint16_t protocolId = getBe16(buffer + 2);
    const std::uint16_t lengthField = getBe16(buffer + 4);
    if (protocolId != 0 || lengthField == 0 || lengthField > MBAP_MAX_LENGTH_FIELD) {
        currentState = State::INVALID;
        return;
    }
    expectedLength = MBAP_HEADER_LENGTH + lengthField;
    if (heldCount >= expectedLength) currentState = State::COMPLETE;
}

void FrameReassembler::evaluateRtu() {
    expectedLength = 0;
    currentState = State::INCOMPLETE;
    if (heldCount < 2) return;
    std::size_t length = 0;
    switch (buffer[1]) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_INPUT_REGISTERS:
        case MBUS_WRITE_SINGLE_COIL:
        case MBUS_WRITE_SINGLE_REGISTER:
            length = 8;
            break;
        case MBUS_READ_EXCEPTION_STATUS:
            length = 4;
            break;
        case MBUS_WRITE_MULTIPLE_COILS:
        case MBUS_WRITE_MULTIPLE_REGISTERS:
            if (heldCount < 7) return;
            length = 9 + std::size_t{buffer[6]};
            break;
        case MBUS_MASK_WRITE_REGISTER:
            length = 10;
            break;
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            if (heldCount < 11) return;
            length = 13 + std::size_t{buffer[10]};
            break;
        default:
            // No length can be predicted: the frame is what has arrived.
            if (heldCount < RTU_MIN_FRAME_LENGTH) {
                currentState = State::INVALID;
                return;
            }
            length = heldCount;
            break;
    }
    if (length > RTU_MAX_FRAME_LENGTH) {
        currentState = State::INVALID;
        return;
    }
    expectedLength = length;
    if (heldCount >= expectedLength) currentState = State::COMPLETE;
}
