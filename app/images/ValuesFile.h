#pragma once
// A values file: register and bit values for the slave images, one line each, read at
// start-up (--load, --apply) and written from an image (--export-image). The format:
//
//   # a comment, to the end of the line; blank lines are ignored
//   UNIT KIND REFERENCE VALUE [VALUE ...]    consecutive values from REFERENCE on
//   UNIT KIND FIRST-LAST VALUE               one value for every reference of the range
//
// UNIT is 0..255; KIND is "reg" (holding and input registers, files 3 and 4) or "bit"
// (coils and input discretes); references count from 1 to 65536, as the log lines do.
// Numbers are decimal or hexadecimal ("0x1F"); a register value is -32768..65535 (a
// negative one is stored as its 16-bit two's complement), a bit value 0 or 1. Fields are
// separated by blanks or tabs; a line may end in CR LF. Later lines overwrite earlier ones.
//
// The whole file is parsed before anything is written, so a file with an error changes
// nothing.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/MbusProtocol.h"
#include "table/DiagnosticStore.h"

class ValuesFile {
  public:
    static constexpr int UNIT_COUNT = MBUS_SLAVE_ADDRESS_COUNT;

    // Parses the text of a whole file. On an error returns false; lineNumber() and
    // problem() then say where (1-based) and what.
    [[nodiscard]] bool parse(std::string_view text);
    // Reads the file at path (any readable file, a pipe included) and parses it. On an
    // error returns false and errorText() names the file, the line when there is one, and
    // what is wrong: "seed.txt:3: reference 0 is out of range 1-65536".
    [[nodiscard]] bool read(const char* path);

    [[nodiscard]] int lineNumber() const { return errorLine; }
    [[nodiscard]] const std::string& problem() const { return errorProblem; }
    [[nodiscard]] const std::string& errorText() const { return errorMessage; }

    // Writes every parsed value into stores[unit], in the order of the lines. Units that a
    // line names must have a store.
    void applyTo(DiagnosticStore* const stores[UNIT_COUNT]) const;

    // The non-zero values of the stores (null ones are skipped) in this format: runs of
    // registers at most 10 to a line, runs of set bits as ranges. Any non-zero bit cell is
    // written as 1, the value it reads as. parse() of the output gives the same values.
    static void write(std::FILE* out, const DiagnosticStore* const stores[UNIT_COUNT]);

  private:
    enum class Kind : std::uint8_t { REGISTER, BIT };
    struct Line {
        std::uint8_t unit;
        Kind kind;
        // References firstRef .. firstRef + count - 1; values[valueIndex] holds their values,
        // or the one value of them all when fill is set.
        std::int32_t firstRef;
        std::int32_t count;
        bool fill;
        std::size_t valueIndex;
    };

    // Parses one line without its end; false with errorProblem set.
    bool parseLine(std::string_view text);
    bool fail(std::string problem);
    // The values of line (its one value repeated when it is a fill) into the cells from to.
    template <typename Cell>
    static void storeValues(Cell* to, const std::uint16_t* from, const Line& line);

    std::vector<Line> lines;
    std::vector<std::uint16_t> values;
    int errorLine = 0;
    std::string errorProblem;
    std::string errorMessage;
};
