/*
 * Reads points from CSV text in two passes. split turns the text into rows of cells, each carrying
 * the line and column where it began. read takes the first non-blank row as the header, checks
 * that its names are known, unique point keys, and turns every later row into a PointFields for
 * the builder. Both stop at the first problem, with the message in the builder's format. Points
 * built before a failing row stay appended.
 */
#include "app/model/PointCsv.h"

#include <utility>

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr char QUOTE = '"';
constexpr char COMMA = ',';

// A row that is one empty field: a blank line.
bool blank(const std::vector<PointCsv::Cell>& row) {
    // split yields one empty cell for an empty line, so this is the blank test; a row holding only
    // a quoted empty field "" has the same shape and is skipped too.
    return row.size() == 1 && row[0].text.empty();
}

}  // namespace

bool PointCsv::split(std::string_view text, const PointBuilder& builder,
                     std::vector<std::vector<Cell>>& rows, std::string& error) {
    // The mark is removed before any position is counted, so columns on the first line count from
    // the character after it.
    if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK)
        text.remove_prefix(BYTE_ORDER_MARK.size());
    int line = 1;
    std::size_t lineStart = 0;
    std::size_t i = 0;
    std::vector<Cell> row;
    // Columns count from 1 relative to lineStart: with lineStart 10, a field at offset 13 is
    // column 4.
    const auto column = [&](std::size_t at) { return static_cast<int>(at - lineStart) + 1; };
    while (i < text.size()) {
        Cell cell;
        // A quoted cell's mark is its opening quote.
        cell.mark = {line, column(i)};
        if (text[i] == QUOTE) {
            ++i;
            for (;;) {
                if (i >= text.size()) {
                    error = builder.message(cell.mark, "quoted field is not closed");
                    return false;
                }
                const char c = text[i++];
                if (c == QUOTE) {
                    // A doubled quote inside quotes gives one quote: "a""b" reads as a"b.
                    if (i < text.size() && text[i] == QUOTE) {
                        cell.text += QUOTE;
                        ++i;
                        continue;
                    }
                    break;
                }
                // A line end inside quotes stays in the text, and the line counter moves on so
                // later marks stay right.
                if (c == '\n') {
                    ++line;
                    lineStart = i;
                }
                cell.text += c;
            }
            // After the closing quote only a comma, LF, CRLF or the end may follow; a lone CR
            // there is an error.
            const bool ends = i >= text.size() || text[i] == COMMA || text[i] == '\n' ||
                              (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
            if (!ends) {
                error = builder.message({line, column(i)}, "character after a closing quote");
                return false;
            }
        } else {
            // An unquoted field runs to a comma or LF; a CR ends it only before an LF, so a lone
            // CR stays in the text.
            while (i < text.size() && text[i] != COMMA && text[i] != '\n') {
                if (text[i] == QUOTE) {
                    error = builder.message({line, column(i)}, "quote inside an unquoted field");
                    return false;
                }
                if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') break;
                cell.text += text[i++];
            }
        }
        row.push_back(std::move(cell));
        // After a comma the loop reads the next field of the same row; without the check below, a
        // trailing "a," would end with one field.
        if (i < text.size() && text[i] == COMMA) {
            ++i;
            // A comma at the very end still opens an empty last field.
            if (i == text.size()) row.push_back({std::string(), {line, column(i)}});
            continue;
        }
        // A row ends at CRLF, LF or the end of text; at the end there is nothing to skip, and no
        // empty row follows a final line end.
        if (i < text.size() && text[i] == '\r') ++i;
        if (i < text.size()) ++i;  // the '\n'
        ++line;
        lineStart = i;
        rows.push_back(std::move(row));
        row.clear();
    }
    // Keeps a last row that has no line end after it.
    if (!row.empty()) rows.push_back(std::move(row));
    return true;
}

bool PointCsv::read(std::string_view text, const PointBuilder& builder,
                    std::vector<ModelPoint>& points, std::vector<PointBehaviour>& behaviours,
                    std::string& error) {
    std::vector<std::vector<Cell>> rows;
    if (!split(text, builder, rows, error)) return false;
    std::size_t first = 0;
    while (first < rows.size() && blank(rows[first])) ++first;
    if (first == rows.size()) {
        error = builder.message({1, 1}, "no header row naming the columns");
        return false;
    }
    const std::vector<Cell>& header = rows[first];
    // Each header name must be a point key and may appear only once; the duplicate is reported at
    // its second occurrence.
    for (std::size_t c = 0; c < header.size(); ++c) {
        if (!PointBuilder::isPointKey(header[c].text)) {
            error = builder.message(header[c].mark, "unknown column \"" + header[c].text + "\"");
            return false;
        }
        for (std::size_t k = 0; k < c; ++k) {
            if (header[k].text == header[c].text) {
                error = builder.message(header[c].mark,
                                        "column \"" + header[c].text + "\" named twice");
                return false;
            }
        }
    }
    // first is below rows.size() here, so the count of data rows cannot go negative.
    points.reserve(points.size() + rows.size() - first - 1);
    for (std::size_t r = first + 1; r < rows.size(); ++r) {
        const std::vector<Cell>& row = rows[r];
        if (blank(row)) continue;
        // Blank rows were skipped above; any other row must have exactly as many fields as the
        // header, and the error points at its first field.
        if (row.size() != header.size()) {
            error = builder.message(row[0].mark, "row has " + std::to_string(row.size()) +
                                                     " fields, the header " +
                                                     std::to_string(header.size()));
            return false;
        }
        PointFields source;
        source.mark = row[0].mark;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // An empty cell leaves its key out of the point, as if the column were absent for that
            // row.
            if (row[c].text.empty()) continue;
            // A CSV field has no separate key position, so the key and the value both get the
            // cell's mark.
            source.fields.push_back({header[c].text, row[c].text, row[c].mark, row[c].mark});
        }
        ModelPoint point;
        if (!builder.build(source, point, behaviours, error)) return false;
        points.push_back(std::move(point));
    }
    return true;
}
