/*
 * Implements the single-producer, single-consumer ring: each record is a LengthField header
 * followed by its payload, copied in at byte positions that only grow and wrap by masking. push
 * and pop each load their own position relaxed and the other side's with acquire, then publish
 * their new position with release after the bytes are copied.
 */
#include "app/http/RecordRing.h"

#include <cstring>

RecordRing::RecordRing(std::size_t ringCapacity)
    : capacity(ringCapacity), bytes(std::make_unique<std::uint8_t[]>(ringCapacity)) {}

void RecordRing::copyIn(std::uint64_t at, const void* from, std::size_t length) {
    if (length == 0) return;  // from may be null then
    // capacity is a power of two, so the mask acts as a modulo. For example, with capacity 16, at
    // 30 and length 5: start is 14, 2 bytes go at the end and the other 3 at offset 0.
    const std::size_t start = at & (capacity - 1);
    const std::size_t first = length < capacity - start ? length : capacity - start;
    std::memcpy(bytes.get() + start, from, first);
    std::memcpy(bytes.get(), static_cast<const std::uint8_t*>(from) + first, length - first);
}

void RecordRing::copyOut(std::uint64_t at, void* to, std::size_t length) const {
    // Same split as copyIn; when nothing wraps, the second memcpy copies zero bytes.
    const std::size_t start = at & (capacity - 1);
    const std::size_t first = length < capacity - start ? length : capacity - start;
    std::memcpy(to, bytes.get() + start, first);
    std::memcpy(static_cast<std::uint8_t*>(to) + first, bytes.get(), length - first);
}

bool RecordRing::push(const Piece pieces[], std::size_t count) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length += pieces[i].length;
    const std::uint64_t at = written.load(std::memory_order_relaxed);
    const std::uint64_t waiting = at - read.load(std::memory_order_acquire);
    // Refused when header plus payload exceed the free bytes: with capacity 64 and 50 bytes
    // waiting, a 12-byte record needs 16 bytes but only 14 are free.
    if (sizeof(LengthField) + length > capacity - waiting) {
        lostCount.fetch_add(1, std::memory_order_release);
        return false;
    }
    const auto field = static_cast<LengthField>(length);
    copyIn(at, &field, sizeof field);
    std::uint64_t next = at + sizeof field;
    for (std::size_t i = 0; i < count; ++i) {
        copyIn(next, pieces[i].data, pieces[i].length);
        next += pieces[i].length;
    }
    // Published only after every byte is in place, so a consumer that sees the new position with
    // acquire also sees the whole record.
    written.store(next, std::memory_order_release);
    return true;
}

std::size_t RecordRing::pop(void* out, std::size_t room) {
    const std::uint64_t at = read.load(std::memory_order_relaxed);
    if (written.load(std::memory_order_acquire) == at) return 0;
    LengthField length = 0;
    copyOut(at, &length, sizeof length);
    const std::uint64_t next = at + sizeof length + length;
    // A record too long for out is passed over by moving read past it, and the next record is
    // tried; the recursion stops once written equals read.
    if (length > room) {
        read.store(next, std::memory_order_release);
        lostCount.fetch_add(1, std::memory_order_release);
        return pop(out, room);
    }
    copyOut(at + sizeof length, out, length);
    read.store(next, std::memory_order_release);
    return length;
}
