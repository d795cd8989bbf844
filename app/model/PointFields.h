#pragma once
// One point as its source wrote it, before any checks: key and value texts with where each
// stands. The YAML reader fills it from a point's map, the CSV reader from a row.

#include <string>
#include <string_view>
#include <vector>

// A position in a file for messages: line and column from 1.
struct TextMark {
    int line = 0;
    int column = 0;
};

struct PointField {
    std::string key;
    std::string value;
    TextMark keyMark;
    TextMark valueMark;
};

struct PointFields {
    TextMark mark;  // where the point begins: the map, or the row's first field
    std::vector<PointField> fields;
};

// "FILE:LINE:COLUMN: what" ("FILE: what" without a line), one line of plain text whatever
// the file held: control characters show as '?'.
inline std::string modelMessage(std::string_view file, TextMark mark, std::string_view what) {
    std::string text = std::string(file) + ":";
    if (mark.line > 0) text += std::to_string(mark.line) + ":" + std::to_string(mark.column) + ":";
    text += " " + std::string(what);
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return text;
}
