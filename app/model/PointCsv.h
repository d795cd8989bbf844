#pragma once
// Points from a CSV file (RFC 4180: fields separated by commas, quoted with double quotes
// where they hold a comma, a quote or a line end, a quote inside doubled; rows end in CRLF
// or LF). The first row names the columns with the point keys of the model file (name,
// address, table, reference, type, bit, registers, order, scale, offset, access,
// long_register, value, behaviour, on_write); an empty field leaves its key out. Blank lines are
// skipped, and a UTF-8 byte order mark, as spreadsheets write one, is ignored.

#include <string>
#include <string_view>
#include <vector>

#include "app/model/DeviceModel.h"
#include "app/model/PointBuilder.h"
#include "app/model/PointFields.h"

struct PointCsv {
    // Appends the rows' points to points (and their behaviours to behaviours, as
    // PointBuilder::build does). False at the first problem, with error one line
    // "FILE:LINE:COLUMN: what" (the builder's file name; line and column of the field, from 1).
    [[nodiscard]] static bool read(std::string_view text, const PointBuilder& builder,
                                   std::vector<ModelPoint>& points,
                                   std::vector<PointBehaviour>& behaviours, std::string& error);

    // Splits the text into rows of fields with their positions. False with error for a
    // quote left open or a character after a closing quote.
    struct Cell {
        std::string text;
        TextMark mark;
    };
    [[nodiscard]] static bool split(std::string_view text, const PointBuilder& builder,
                                    std::vector<std::vector<Cell>>& rows, std::string& error);
};
