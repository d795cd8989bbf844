#pragma once
// Misbehaviour on demand: a transport asks its fault injector, once per request for a
// served unit (never for a serial broadcast) and before the request is carried out, what
// to do with it; the answer says whether to carry it out, how to spoil the reply and when
// to send it. One place per transport family asks, and one applies the answer to the
// reply's frame. With no injector installed a transport asks nothing and costs a null test.

#include <cstddef>
#include <cstdint>

struct FaultAction {
    enum class Kind {
        NONE,                  // the reply as it is (perhaps held: delayMs)
        EXCEPTION,             // not carried out; exception reply with code `value`
        LOSE_REQUEST,          // not carried out, no reply: as if never heard
        LOSE_REPLY,            // carried out, no reply
        BAD_CHECKSUM,          // CRC or LRC spoilt (serial, RTU over TCP)
        OTHER_TRANSACTION_ID,  // MBAP transaction id changed (MODBUS/TCP, UDP)
        OTHER_UNIT_ID,         // unit id (slave address) of the reply changed
        CUT_REPLY,             // only the first `value` bytes of the reply frame are sent
        SPLIT_REPLY,           // two pieces, `value` ms apart (two segments, a line gap)
        JUNK_BEFORE,           // `value` junk bytes go before the reply
        CLOSE_CONNECTION,      // carried out; the connection is closed instead of a reply
    };
    Kind kind = Kind::NONE;
    std::int32_t value = 0;
    // The reply leaves this long after the request was complete (0: at once).
    std::uint32_t delayMs = 0;
    // The rule that decided, or -1 when only a delay for every reply applies.
    std::int32_t rule = -1;
};

class FaultInjector {
  public:
    virtual ~FaultInjector() = default;
    // unit: the slave address or unit id; pdu: function code and data, length bytes.
    virtual FaultAction decide(int unit, const std::uint8_t pdu[], std::size_t length) = 0;
    // Junk for JUNK_BEFORE, from the same replayable random source as every choice.
    virtual void fillJunk(std::uint8_t bytes[], std::size_t length) = 0;
    // The rule's text as given, for the trace.
    [[nodiscard]] virtual const char* ruleText(std::int32_t rule) const = 0;
};
