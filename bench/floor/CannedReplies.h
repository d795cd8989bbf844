#pragma once
// What the floor servers send and print per request, fixed at start-up: the reply to Read
// Holding Registers of 10 registers (all zero) from unit 1, and the bytes that kelvro writes
// to its standard output for such a request. Only the MBAP transaction id changes from one
// reply to the next.

#include <cstddef>
#include <cstdint>
#include <string>

namespace canned {

constexpr std::size_t REGISTERS = 10;
constexpr std::uint8_t UNIT = 1;
// MBAP header (7) + function code, byte count and 10 registers.
constexpr std::size_t MBAP_REQUEST_SIZE = 12;
constexpr std::size_t MBAP_REPLY_SIZE = 7 + 2 + 2 * REGISTERS;
// Address, function code, 4 bytes of request, CRC; the reply has the registers instead.
constexpr std::size_t RTU_REQUEST_SIZE = 8;
constexpr std::size_t RTU_REPLY_SIZE = 1 + 2 + 2 * REGISTERS + 2;

// The MBAP reply with transaction id 0; copy the request's first two bytes over it.
const std::uint8_t* mbapReply();
// The RTU reply, CRC included: the same bytes every time.
const std::uint8_t* rtuReply();

// What kelvro prints per request served: the access log line, then the dot of a served cycle.
const std::string& requestLog();
// What kelvro prints when it accepts a master at `address` (dotted quad): its validator line.
std::string validatorLine(const char* address);

}  // namespace canned
