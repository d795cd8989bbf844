#pragma once
// Writes the diagnostic table's log lines, "\rSlave %3d: <access>\n", to standard output.
// One line is composed in a fixed buffer and handed to stdout's buffer in one piece; the
// polling loop flushes after each cycle, so a request still costs a single write system
// call. Composing by hand instead of with printf matters here: the line is written for
// every request and formatting dominated the cost of serving one.

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

class AccessLog {
  public:
    explicit AccessLog(int slaveAddress);

    // "<name> from <startRef>, <refCnt> references"
    void range(std::string_view name, int startRef, int refCnt);
    // "<name> type <refType>, file <fileNo> from <recordNo>, <refCnt> references"
    void fileRange(std::string_view name, int refType, int fileNo, int recordNo, int refCnt);
    // "<name>", or "<name> <detail>" when detail is not null
    void event(const char* name, const char* detail = nullptr);

  private:
    // Longest line: the prefix, a name and five 11-character numbers with their words.
    static constexpr std::size_t CAPACITY = 160;

    // Inline, so that the lengths of the literal pieces are known when compiling.
    void begin() {
        // The prefix stays in place from one line to the next.
        length = prefixLength;
    }
    void text(std::string_view piece) {
        // Names are the table's own constants, far shorter than the room left; a piece
        // that would not fit is left out rather than overrun. Copying exactly its size
        // lets the compiler copy a literal piece in place.
        if (piece.size() > CAPACITY - 1 - length) return;
        std::memcpy(line + length, piece.data(), piece.size());
        length += piece.size();
    }
    void number(int value) {
        const auto [end, error] = std::to_chars(line + length, line + CAPACITY - 1, value);
        if (error == std::errc{}) length = static_cast<std::size_t>(end - line);
    }
    void finish();

    char line[CAPACITY] = {};
    std::size_t length = 0;
    // "\rSlave %3d: " for this table's slave address.
    // "\rSlave %3d: " for this table's slave address, at the start of line.
    std::size_t prefixLength = 0;
};
