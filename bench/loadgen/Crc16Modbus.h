#pragma once
// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF) for the RTU frames
// that the load generator sends and checks. Kept apart from the simulator's own CRC on
// purpose: the load generator must judge the simulator's frames independently.

#include <cstddef>
#include <cstdint>

// The CRC of `length` bytes; on the wire its low-order byte goes first.
std::uint16_t crc16Modbus(const std::uint8_t* data, std::size_t length);
