#pragma once
// A line that yaml-cpp's scanner takes long over and that is simple to read exactly: a block
// sequence entry holding, on that one line, a flow map of plain words, the way model files
// list their points:
//
//       - {name: flow, address: 0, table: holding_registers, type: f32, value: -12.5}
//       - {name: volts, address: 2, type: f32, behaviour: sine min=228 max=232 period=60}
//
// Keys are a letter or '_' and then letters, digits and '_'. A value is words separated by
// single blanks: the first of letters, digits and "_.+-" (with a digit or '.' after a
// leading '-'), the others of those and "=;". Each key is followed by ": ", spaces may stand
// around the values and after the '{', and the line ends after the '}' (spaces and a '\r'
// before the '\n' may follow). Such a line holds the same map wherever a YAML parser finds a
// flow map at its '{'; YamlTree checks that yaml-cpp does.

#include <cstddef>
#include <string_view>
#include <vector>

struct PlainFlowLine {
    // A word of the line: its text and the column (from 0) of its first character.
    struct Word {
        std::string_view text;
        std::size_t column = 0;
        bool null = false;  // null, Null or NULL: YAML reads no value there
    };
    struct Entry {
        Word key;
        Word value;
    };
    // Lines longer than this are left to yaml-cpp (YAML limits an implicit key to 1024
    // characters, so no line here comes near that rule).
    static constexpr std::size_t LONGEST_LINE = 1000;

    // Whether line (without its '\n') has the form; brace and close are the columns of its
    // '{' and '}'. entries (when not null) gets the map's entries in their order.
    [[nodiscard]] static bool read(std::string_view line, std::size_t& brace, std::size_t& close,
                                   std::vector<Entry>* entries);
};
