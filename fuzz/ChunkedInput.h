#pragma once
// A fuzz input read as a TCP byte stream plus the sizes in which the stream arrives, so
// that the fuzzer chooses both the bytes and where the segments end:
//
//   | k (byte 0, mod 16) | k size bytes | stream ... |
//
// Receive i delivers at most size[i mod k] + 1 bytes (1..256); with k = 0 every receive
// takes as much as the room offered. A size byte missing at the end of the input counts
// as absent.

#include <algorithm>
#include <cstddef>
#include <cstdint>

class ChunkedInput {
  public:
    static constexpr std::size_t MAX_SIZE_BYTES = 16;

    ChunkedInput(const std::uint8_t* data, std::size_t size) {
        if (size == 0) return;
        sizeCount = std::min<std::size_t>(data[0] % MAX_SIZE_BYTES, size - 1);
        sizes = data + 1;
        stream = data + 1 + sizeCount;
        streamSize = size - 1 - sizeCount;
    }

    [[nodiscard]] const std::uint8_t* bytes() const { return stream; }
    [[nodiscard]] std::size_t size() const { return streamSize; }
    [[nodiscard]] std::size_t offered() const { return position; }
    [[nodiscard]] bool exhausted() const { return position == streamSize; }

    // Hands out the next segment: at most room bytes, never 0 while bytes are left.
    [[nodiscard]] std::size_t next(std::size_t room, const std::uint8_t** segment) {
        std::size_t n = streamSize - position;
        if (sizeCount > 0) n = std::min<std::size_t>(n, std::size_t{sizes[turn++ % sizeCount]} + 1);
        n = std::min(n, room);
        *segment = stream + position;
        position += n;
        return n;
    }

  private:
    const std::uint8_t* sizes = nullptr;
    std::size_t sizeCount = 0;
    // Never null, so that an empty stream can still be compared.
    static constexpr std::uint8_t NO_BYTES[1] = {};
    const std::uint8_t* stream = NO_BYTES;
    std::size_t streamSize = 0;
    std::size_t position = 0;
    std::size_t turn = 0;
};
