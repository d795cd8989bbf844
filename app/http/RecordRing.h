#pragma once
// A bounded ring of variable-length records from one producer thread to one consumer thread,
// without a lock: the producer (the Modbus thread) never waits, allocates or calls the
// kernel; a record that does not fit is refused and counted instead. Each side owns its own
// position, published with release and read with acquire.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class RecordRing {
  public:
    // A piece of a record: the pieces of one push are stored one after the other.
    struct Piece {
        const void* data = nullptr;
        std::size_t length = 0;
    };

    // capacity: bytes, a power of two.
    explicit RecordRing(std::size_t capacity);

    // Producer. The pieces as one record; false, and the record counted as lost, when the
    // ring lacks room for it.
    bool push(const Piece pieces[], std::size_t count);
    // Consumer. Copies the oldest record to out and returns its length; 0 when none is
    // waiting. A record longer than room is skipped and counted as lost.
    std::size_t pop(void* out, std::size_t room);
    // Records refused or skipped so far; any thread.
    [[nodiscard]] std::uint64_t lost() const { return lostCount.load(std::memory_order_acquire); }

  private:
    using LengthField = std::uint32_t;
    // Each side's position on a cache line of its own, so that they do not slow each other.
    static constexpr std::size_t LINE = 64;

    void copyIn(std::uint64_t at, const void* from, std::size_t length);
    void copyOut(std::uint64_t at, void* to, std::size_t length) const;

    const std::size_t capacity;
    const std::unique_ptr<std::uint8_t[]> bytes;
    // Bytes written and bytes read since the start: their difference is what is waiting.
    alignas(LINE) std::atomic<std::uint64_t> written{0};
    alignas(LINE) std::atomic<std::uint64_t> read{0};
    alignas(LINE) std::atomic<std::uint64_t> lostCount{0};
};
