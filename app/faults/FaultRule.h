#pragma once
// One --fault rule, parsed from its text: which requests it matches and what it does to
// them. The text is a match and an action joined by a colon, each a comma-separated list:
//
//   unit=5,fc=3,ref=100-199,every=10:exception=4
//   fc=16,probability=5%:lose=reply
//   delay=200-400                     (no match part: every request)
//
// Match items (each at most once; left out, they match anything):
//   unit=U or U1-U2       unit id or slave address, 0..255
//   fc=F or F1-F2         function code, 1..255
//   ref=R or R1-R2        references as the log lines count them, 1..65536; a request
//                         matches when the references it reads or writes overlap the range
//                         (a request without references, such as FC 8, never does, nor
//                         a range that a short request does not name in full)
//   and at most one of:
//   every=N               the Nth, 2Nth, ... request that reaches the rule and fits it
//   first=N               the first N of them
//   probability=P         each of them with chance P: 0 to 1, or a percentage "25%"
//
// Action items: one of the actions below, optionally with delay=, or delay= alone:
//   exception=C           exception reply with code C, 1..255; not carried out
//   lose=request          not carried out, no reply
//   lose=reply            carried out, no reply
//   bad-checksum          CRC or LRC spoilt (RTU, ASCII, RTU over TCP)
//   other-tid             another MBAP transaction id (MODBUS/TCP, UDP)
//   other-unit            another unit id or slave address in the reply
//   cut=N                 only the first N bytes of the reply frame, 1..1024
//   split=MS              the reply in two pieces MS apart, 0..100000
//   junk=N                N random bytes before the reply, 1..256
//   close                 carried out; the connection is closed instead of replying
//                         (MODBUS/TCP, RTU over TCP)
//   delay=MS or MIN-MAX   the reply leaves MS (or a uniform pick) ms after the request,
//                         0..100000, instead of what --delay says; not with lose or close
//
// Numbers are decimal, or hexadecimal after "0x"; no signs and no blanks.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/FaultInjector.h"

// An inclusive range of numbers; a single number is a range of one.
struct FaultRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    [[nodiscard]] bool contains(std::uint32_t value) const {
        return value >= first && value <= last;
    }
    [[nodiscard]] bool overlaps(const FaultRange& other) const {
        return other.first <= last && other.last >= first;
    }
    bool operator==(const FaultRange&) const = default;
};

inline constexpr std::uint32_t FAULT_MAX_DELAY_MS = 100000;
inline constexpr std::uint32_t FAULT_MAX_CUT_BYTES = 1024;

// A number as the rules and --seed write it: decimal or "0x" hexadecimal, nothing else
// around it, at most max. False when the text is anything else.
[[nodiscard]] bool parseFaultNumber(std::string_view text, std::uint64_t max, std::uint64_t& value);
// "N" or "N1-N2" with N1 <= N2, each between min and max.
[[nodiscard]] bool parseFaultRange(std::string_view text, std::uint32_t min, std::uint32_t max,
                                   FaultRange& range);

struct FaultRule {
    // Which of the requests that fit the rule it fires on.
    enum class Selector { EVERY_REQUEST, EVERY_NTH, FIRST_N, PROBABILITY };

    // The text as given, for error lines and the trace.
    std::string text;

    FaultRange units{0, 255};
    FaultRange functions{1, 255};
    // No ref= item: any request fits, with or without references.
    bool anyReference = true;
    FaultRange references{1, 65536};

    Selector selector = Selector::EVERY_REQUEST;
    std::uint64_t count = 0;   // N of every=N and first=N
    double probability = 1.0;  // 0..1

    // NONE with ownDelay: a delay rule; NONE without: not a rule parse() returns.
    FaultAction::Kind kind = FaultAction::Kind::NONE;
    std::int32_t value = 0;
    // delay= given: it replaces --delay for the requests this rule fires on.
    bool ownDelay = false;
    FaultRange delayMs;

    // Fills rule from text and returns an empty string, or returns why text is refused
    // (a short phrase, without the text) and leaves rule unusable.
    [[nodiscard]] static std::string parse(std::string_view text, FaultRule& rule);

    // The transport needs of the action, checked once the transport is known.
    [[nodiscard]] bool needsChecksum() const { return kind == FaultAction::Kind::BAD_CHECKSUM; }
    [[nodiscard]] bool needsTransactionId() const {
        return kind == FaultAction::Kind::OTHER_TRANSACTION_ID;
    }
    [[nodiscard]] bool needsConnection() const {
        return kind == FaultAction::Kind::CLOSE_CONNECTION;
    }
    // False for the actions after which nothing is sent, so there is no reply to hold.
    [[nodiscard]] bool sendsReply() const {
        return kind != FaultAction::Kind::LOSE_REQUEST && kind != FaultAction::Kind::LOSE_REPLY &&
               kind != FaultAction::Kind::CLOSE_CONNECTION;
    }
};
