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
// With a device model's separate tables (--model, or an image of format version 2) KIND
// may also be "coil", "discrete" (discrete inputs), "input" (input registers), "holding"
// (holding registers) or "long"; "reg" then means holding registers and "bit" coils.
// Reference r is address r - 1 of its table. A 32-bit long register is written as its two
// halves: the high half as the register of its table ("holding" or "input"), the low half
// as "long" at the same reference. Written through a model (--load, or --apply with
// --model), a line must name only addresses where the unit's model has a point (for "long":
// a long register) and goes where the model keeps them (input registers that the unit
// aliases to holding registers go there); a line for a unit that the model does not play
// is for the default image and takes "reg" and "bit" only. --apply without --model writes
// a version 2 image's arrays as the kinds name them.
//
// The whole file is parsed, and checked against where it goes, before anything is
// written, so a file with an error changes nothing.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/ModelStore.h"
#include "engine/MbusProtocol.h"
#include "table/DiagnosticStore.h"

class ValuesFile {
  public:
    static constexpr int UNIT_COUNT = MBUS_SLAVE_ADDRESS_COUNT;

    enum class Kind : std::uint8_t { REGISTER, BIT, COIL, DISCRETE, INPUT, HOLDING, LONG };
    // The kinds that a file may use: "reg" and "bit" only, or all of them.
    enum class Kinds : std::uint8_t { SHARED, SEPARATE };
    // One line's references: firstRef .. firstRef + count - 1.
    struct Run {
        std::uint8_t unit;
        Kind kind;
        std::int32_t firstRef;
        std::int32_t count;
    };

    // Parses the text of a whole file. On an error returns false; lineNumber() and
    // problem() then say where (1-based) and what.
    [[nodiscard]] bool parse(std::string_view text, Kinds kinds = Kinds::SHARED);
    // Reads the file at path (any readable file, a pipe included) and parses it. On an
    // error returns false and errorText() names the file, the line when there is one, and
    // what is wrong: "seed.txt:3: reference 0 is out of range 1-65536".
    [[nodiscard]] bool read(const char* path, Kinds kinds = Kinds::SHARED);

    [[nodiscard]] int lineNumber() const { return errorLine; }
    [[nodiscard]] const std::string& problem() const { return errorProblem; }
    [[nodiscard]] const std::string& errorText() const { return errorMessage; }

    // Passes every line's run to problemOf, which says what is wrong with it or returns an
    // empty text. At the first problem returns false with the error set as read() sets it.
    [[nodiscard]] bool check(const std::function<std::string(const Run&)>& problemOf);

    // Writes every "reg" and "bit" line into stores[unit] (lines of units without a store
    // are skipped), in the order of the lines.
    void applyTo(DiagnosticStore* const stores[UNIT_COUNT]) const;
    // Writes every line whose run firstWord gives a place (the word of its first reference;
    // null: skipped) into the words from there on, bits as 0 or 1, in the order of the lines.
    void applyTo(const std::function<std::uint16_t*(const Run&)>& firstWord) const;
    // The kind as a file names it: "reg", "coil", ...
    [[nodiscard]] static std::string_view kindName(Kind kind);
    // The array of a ModelStore that kind names: "reg" is holding registers, "bit" coils.
    [[nodiscard]] static ModelStore::Array arrayOf(Kind kind);

    // The non-zero values of the stores (null ones are skipped) in this format: runs of
    // registers at most 10 to a line, runs of set bits as ranges. Any non-zero bit cell is
    // written as 1, the value it reads as. parse() of the output gives the same values.
    static void write(std::FILE* out, const DiagnosticStore* const stores[UNIT_COUNT]);
    // The same for units of separate tables (ModelStore words), with the kinds that name
    // them: "coil", "discrete", "input", "holding" and "long", in that order per unit.
    static void write(std::FILE* out, const std::uint16_t* const units[UNIT_COUNT]);

  private:
    struct Line {
        Run run;
        // values[valueIndex] holds the values of the run, or the one value of them all
        // when fill is set.
        bool fill;
        std::size_t valueIndex;
        int number;  // in the file, from 1
    };

    // Parses one line without its end; false with errorProblem set.
    bool parseLine(std::string_view text, Kinds kinds);
    bool fail(std::string problem);
    // Sets errorText() for errorLine and errorProblem; returns false.
    bool failAtLine();
    // The values of line (its one value repeated when it is a fill) into the cells from to.
    template <typename Cell>
    static void storeValues(Cell* to, const std::uint16_t* from, const Line& line);

    std::vector<Line> lines;
    std::vector<std::uint16_t> values;
    std::string source;  // the path read, for messages
    int errorLine = 0;
    std::string errorProblem;
    std::string errorMessage;
};
