#pragma once
// The first document of a YAML text as the model reader walks it: maps, sequences, scalars
// and nulls with the line and column where each begins. yaml-cpp parses the text (its
// errors, with their marks, are the reader's); the tree is built from the parser's events,
// which costs a fraction of yaml-cpp's own node tree in time and memory. Lines of the form
// PlainFlowLine describes, the bulk of a large model, are read here: yaml-cpp gets the first
// of a run of them (at one indentation) as an empty map "{}" and not the rest, which leaves
// it the same structure at a fraction of the scanning (the lines of its marks are moved
// back to the text's). The parse then only confirms that each run begins where a block
// sequence's entry is a flow map (the lines after it are then entries of the same
// sequence); when one does not, the text is parsed again as it is.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/PointFields.h"

class YamlTree {
  public:
    enum class Kind : std::uint8_t { NUL, SCALAR, SEQUENCE, MAP };
    struct Node {
        Kind kind = Kind::NUL;
        TextMark mark;            // from 1
        std::string_view text;    // a scalar's value
        std::uint32_t first = 0;  // its children in links: a sequence's items, a map's keys
        std::uint32_t count = 0;  //   and values in turn
    };

    // Parses the first document of text, which must outlive the tree. False when the text
    // holds no document. Throws YAML::Exception as YAML::Load does, with the same marks.
    [[nodiscard]] bool load(std::string_view text);
    // The same without reading any line here: what load's result must equal.
    [[nodiscard]] bool loadPlain(std::string_view text);

    [[nodiscard]] const Node& root() const { return nodes.front(); }
    // Items of a sequence, entries of a map.
    [[nodiscard]] static std::size_t size(const Node& node) {
        return node.kind == Kind::MAP ? node.count / 2 : node.count;
    }
    // A sequence's item i.
    [[nodiscard]] const Node& item(const Node& node, std::size_t i) const {
        return nodes[links[node.first + i]];
    }
    // A map's entry i.
    [[nodiscard]] const Node& key(const Node& node, std::size_t i) const {
        return nodes[links[node.first + 2 * i]];
    }
    [[nodiscard]] const Node& value(const Node& node, std::size_t i) const {
        return nodes[links[node.first + 2 * i + 1]];
    }

    // Whether both trees hold the same nodes with the same marks: load's and loadPlain's
    // must.
    [[nodiscard]] bool sameAs(const YamlTree& other) const;

  private:
    friend class YamlTreeBuilder;
    // A line read here: its number and the column of its '{' (both from 0), where it
    // stands in the text, and on the first line of a run the run's length in lines.
    struct PlainLine {
        int line;
        int brace;
        std::size_t start;
        std::size_t size;
        std::size_t run;
    };
    // Lines read here and where yaml-cpp's lines differ from the text's: after the first
    // line of each run (by yaml-cpp's count), by the lines left out so far.
    struct PlainLines {
        struct Shift {
            int line;
            int removed;
        };
        std::vector<PlainLine> lines;
        std::vector<Shift> shifts;
    };

    // Parses yaml, built from text; complete tells whether every plain line got its map.
    bool parse(const std::string& yaml, std::string_view text, const PlainLines& plainLines,
               bool& complete);

    std::vector<Node> nodes;
    std::vector<std::uint32_t> links;
    std::deque<std::string> scalars;  // the texts yaml-cpp hands over, at fixed addresses
};
