#pragma once
// The stable names of the trace's reasons and fault actions, as the text and JSON lines and
// the counters give them. The counts of arrays indexed by a reason are found from these
// switches, so a reason added to its enum (which -Wswitch-enum makes name here) sizes them
// by itself, wherever in the enum it stands.

#include <string_view>

#include "app/upstream/ReplyCheck.h"
#include "app/upstream/UpstreamObserver.h"
#include "engine/FaultInjector.h"
#include "engine/FrameObserver.h"

// The name of a value that no enumerator has.
inline constexpr const char* UNNAMED = "unknown";

constexpr const char* dropReasonName(DropReason reason) {
    switch (reason) {
        case DropReason::MBAP_HEADER_INVALID:
            return "mbap_header_invalid";
        case DropReason::DATAGRAM_LENGTH_MISMATCH:
            return "datagram_length_mismatch";
        case DropReason::FRAME_TOO_SHORT:
            return "frame_too_short";
        case DropReason::FRAME_TOO_LONG:
            return "frame_too_long";
        case DropReason::FRAME_CUT_BY_GAP:
            return "frame_cut_by_gap";
        case DropReason::CHECKSUM_MISMATCH:
            return "checksum_mismatch";
        case DropReason::INVALID_CHARACTER:
            return "invalid_character";
        case DropReason::UNIT_NOT_SERVED:
            return "unit_not_served";
        case DropReason::MASTER_REJECTED:
            return "master_rejected";
        case DropReason::BROADCAST:
            return "broadcast";
        case DropReason::HOLD_QUEUE_FULL:
            return "hold_queue_full";
    }
    return UNNAMED;
}

constexpr const char* closeReasonName(CloseReason reason) {
    switch (reason) {
        case CloseReason::PEER_CLOSED:
            return "peer_closed";
        case CloseReason::RECEIVE_FAILED:
            return "receive_failed";
        case CloseReason::FRAME_REFUSED:
            return "frame_refused";
        case CloseReason::REPLY_NOT_TAKEN:
            return "reply_not_taken";
        case CloseReason::IDLE_TIMEOUT:
            return "idle_timeout";
        case CloseReason::MASTER_REJECTED:
            return "master_rejected";
        case CloseReason::DESCRIPTOR_LIMIT:
            return "descriptor_limit";
        case CloseReason::FAULT_INJECTED:
            return "fault_injected";
        case CloseReason::HANDSHAKE_FAILED:
            return "handshake_failed";
        case CloseReason::HANDSHAKE_TIMEOUT:
            return "handshake_timeout";
    }
    return UNNAMED;
}

constexpr const char* faultKindName(FaultAction::Kind kind) {
    switch (kind) {
        case FaultAction::Kind::NONE:
            return "delay";
        case FaultAction::Kind::EXCEPTION:
            return "exception";
        case FaultAction::Kind::LOSE_REQUEST:
            return "lose_request";
        case FaultAction::Kind::LOSE_REPLY:
            return "lose_reply";
        case FaultAction::Kind::BAD_CHECKSUM:
            return "bad_checksum";
        case FaultAction::Kind::OTHER_TRANSACTION_ID:
            return "other_transaction_id";
        case FaultAction::Kind::OTHER_UNIT_ID:
            return "other_unit_id";
        case FaultAction::Kind::CUT_REPLY:
            return "cut_reply";
        case FaultAction::Kind::SPLIT_REPLY:
            return "split_reply";
        case FaultAction::Kind::JUNK_BEFORE:
            return "junk_before";
        case FaultAction::Kind::CLOSE_CONNECTION:
            return "close_connection";
    }
    return UNNAMED;
}

// Why a device's bytes were not passed on; NONE is no refusal and has no name of its own.
constexpr const char* replyRefusalName(ReplyRefusal refusal) {
    switch (refusal) {
        case ReplyRefusal::NONE:
            return "none";
        case ReplyRefusal::SHORT:
            return "short";
        case ReplyRefusal::LONG:
            return "long";
        case ReplyRefusal::WRONG_UNIT:
            return "wrong_unit";
        case ReplyRefusal::WRONG_FUNCTION:
            return "wrong_function";
        case ReplyRefusal::BYTE_COUNT:
            return "byte_count";
        case ReplyRefusal::BAD_ECHO:
            return "echo";
        case ReplyRefusal::BAD_CRC:
            return "crc";
        case ReplyRefusal::BAD_LRC:
            return "lrc";
        case ReplyRefusal::ASCII_FRAMING:
            return "ascii_framing";
        case ReplyRefusal::PROTOCOL_ID:
            return "protocol_id";
        case ReplyRefusal::LENGTH_FIELD:
            return "length_field";
        case ReplyRefusal::TRANSACTION_ID:
            return "transaction_id";
        case ReplyRefusal::UNASKED:
            return "unasked";
    }
    return UNNAMED;
}

constexpr const char* upstreamLinkName(UpstreamLinkEvent event) {
    switch (event) {
        case UpstreamLinkEvent::UNREACHABLE:
            return "unreachable";
        case UpstreamLinkEvent::LOST:
            return "lost";
        case UpstreamLinkEvent::REESTABLISHED:
            return "reestablished";
        case UpstreamLinkEvent::FRAMING_BROKEN:
            return "framing_broken";
    }
    return UNNAMED;
}

// How many values of Kind, from 0 up, have a name: the enumerators of an enum numbered from 0
// without gaps.
template <typename Kind>
constexpr int namedCount(const char* (*name)(Kind)) {
    int count = 0;
    // By content: a constant expression may not compare the addresses of two literals.
    while (std::string_view(name(static_cast<Kind>(count))) != UNNAMED) ++count;
    return count;
}
