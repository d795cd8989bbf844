#pragma once
// What one answered request tells about a device: the values its normal reply read and
// the values its request wrote (a write counts only once the device answered it normally),
// the identification objects of an FC 43/14 reply and the text of an FC 17 one. Any reply,
// an exception too, makes its unit one of the devices learned. Both PDUs
// are outside input, read without trusting a length or a count: whatever does not add up is
// ignored, never guessed.

#include <cstddef>
#include <cstdint>

#include "app/learn/LearnedMap.h"

struct ExchangeLearning {
    // request and reply: the PDUs (function code first) of one exchange with unit.
    static void apply(LearnedMap& map, std::uint8_t unit, const std::uint8_t request[],
                      std::size_t requestLength, const std::uint8_t reply[],
                      std::size_t replyLength);
    // The objects of an FC 43/14 reply PDU (from its function code on), 0-5 into map. Returns
    // how many objects it held, -1 when it does not add up. more and next: its "more follows"
    // flag and next object id.
    static int identificationObjects(LearnedMap& map, std::uint8_t unit, const std::uint8_t pdu[],
                                     std::size_t length, bool& more, std::uint8_t& next);
    // The text of an FC 17 reply PDU: the bytes before its last one, the run indicator, as
    // kelvro sends it. False when it does not add up.
    static bool slaveIdText(const std::uint8_t pdu[], std::size_t length, const char*& text,
                            std::size_t& textLength);
};
