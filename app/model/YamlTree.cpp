/*
 * Builds a YamlTree in one pass. load scans the text for runs of plain flow lines and hands
 * yaml-cpp a shortened copy: each run's first line is cut to "{}" and the run's other lines are
 * left out. YamlTreeBuilder turns the parser's events into nodes and fills each such "{}", and its
 * run's siblings, by reading the lines itself. Children of open collections wait in scratch and
 * move, in order, into links as each collection closes. Marks go back to the text's lines through
 * the shifts load records. A parse that throws or leaves a run unfilled is dropped, and the
 * unshortened text is parsed instead.
 */
#include "app/model/YamlTree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "app/model/PlainFlowLine.h"

// Builds a YamlTree from yaml-cpp's events, filling in the plain lines' maps.
class YamlTreeBuilder : public YAML::EventHandler {
  public:
    YamlTreeBuilder(YamlTree& tree, std::string_view text, const YamlTree::PlainLines& plainLines)
        : out(tree), source(text), plain(plainLines.lines), shifts(plainLines.shifts) {}

    // Whether yaml-cpp found a flow map at the '{' of every plain line.
    [[nodiscard]] bool complete() const { return next == plain.size(); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        add(YamlTree::Kind::NUL, toText(mark), anchor);
    }
    // An alias adds no node: the anchored node's index joins the open collection's children again,
    // so both places share one node.
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        // The parser refuses an alias to an anchor it has not seen.
        if (anchor < anchors.size()) scratch.push_back(anchors[anchor]);
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        const std::uint32_t index = add(YamlTree::Kind::SCALAR, toText(mark), anchor);
        // A deque keeps each string at its address as more are added, so this view stays valid for
        // the tree's life.
        out.nodes[index].text = out.scalars.emplace_back(value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value style) override {
        open(YamlTree::Kind::SEQUENCE, toText(mark), anchor, style == YAML::EmitterStyle::Block);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value style) override {
        // A block sequence's entry stands in block context, where a plain line's map reads
        // the same as the "{}" that yaml-cpp got in its place.
        const Open* parent = stack.empty() ? nullptr : &stack.back();
        // A map is taken as a plain line's "{}" only when it is a flow map inside a block sequence
        // and begins at the exact line and '{' column of the next unmet plain line; otherwise next
        // stays where it is and complete() ends false.
        const bool entry = parent != nullptr && parent->blockSequence;
        const TextMark at = toText(mark);
        open(YamlTree::Kind::MAP, at, anchor, false);
        if (entry && style == YAML::EmitterStyle::Flow && next < plain.size() &&
            at.line == plain[next].line + 1 && at.column == plain[next].brace + 1) {
            // runStarted stays false when the line cannot be read, leaving the map empty and the
            // run unmet.
            runStarted = fillPlainLine(plain[next]);
        }
    }
    void OnMapEnd() override {
        close();
        if (!runStarted) return;
        // The "{}" has ended: the rest of the run are its siblings.
        runStarted = false;
        const std::size_t end = next + plain[next].run;
        for (std::size_t i = next + 1; i < end; ++i) {
            // Each later line of the run becomes a map of its own, added to scratch after the "{}"
            // and so a further item of the same block sequence; its mark is already on the text's
            // line and needs no shift.
            open(YamlTree::Kind::MAP, {plain[i].line + 1, plain[i].brace + 1}, YAML::NullAnchor,
                 false);
            const bool filled = fillPlainLine(plain[i]);
            close();
            // A line that cannot be read leaves next at the run's head, so complete() reports
            // false and load parses the text again.
            if (!filled) return;
        }
        next = end;
    }

  private:
    // An open collection: its node, and where its children begin in scratch; blockSequence marks a
    // block-style sequence, the only parent under which a plain line's map is matched.
    struct Open {
        std::uint32_t node;
        std::size_t firstChild;  // in scratch
        bool blockSequence;
    };

    // The mark in the text, from 1.
    [[nodiscard]] TextMark toText(const YAML::Mark& mark) const {
        // yaml-cpp counts from 0 and has -1 for a node it made up.
        if (mark.line < 0) return {1, mark.column < 0 ? 1 : mark.column + 1};
        int line = mark.line;
        const auto after = std::lower_bound(
            shifts.begin(), shifts.end(), line,
            [](const YamlTree::PlainLines::Shift& shift, int at) { return shift.line < at; });
        if (after != shifts.begin()) line += std::prev(after)->removed;
        return {line + 1, mark.column < 0 ? 1 : mark.column + 1};
    }

    // The anchor's number indexes anchors, grown as needed, so that a later alias finds this node;
    // the node is also listed as a child of the innermost open collection.
    std::uint32_t add(YamlTree::Kind kind, TextMark mark, YAML::anchor_t anchor) {
        const auto index = static_cast<std::uint32_t>(out.nodes.size());
        YamlTree::Node& node = out.nodes.emplace_back();
        node.kind = kind;
        node.mark = mark;
        if (anchor != YAML::NullAnchor) {
            if (anchors.size() <= anchor) anchors.resize(anchor + 1);
            anchors[anchor] = index;
        }
        scratch.push_back(index);
        return index;
    }

    void open(YamlTree::Kind kind, TextMark mark, YAML::anchor_t anchor, bool blockSequence) {
        const std::uint32_t index = add(kind, mark, anchor);
        stack.push_back({index, scratch.size(), blockSequence});
    }

    // Nested collections have already closed and taken their own children out of scratch, so only
    // direct children remain here and they land in links as one contiguous range; a map's keys and
    // values alternate as the events came.
    void close() {
        const Open top = stack.back();
        stack.pop_back();
        YamlTree::Node& node = out.nodes[top.node];
        node.first = static_cast<std::uint32_t>(out.links.size());
        node.count = static_cast<std::uint32_t>(scratch.size() - top.firstChild);
        const auto from = scratch.begin() + static_cast<std::ptrdiff_t>(top.firstChild);
        out.links.insert(out.links.end(), from, scratch.end());
        scratch.erase(from, scratch.end());
    }

    // Adds a key node and a value node per entry, in order, as children of the open map, marked on
    // the text's line at the word's column from 1. False when PlainFlowLine cannot read the line.
    bool fillPlainLine(const YamlTree::PlainLine& line) {
        std::size_t brace = 0;
        std::size_t end = 0;
        if (!PlainFlowLine::read(source.substr(line.start, line.size), brace, end, &entries))
            return false;
        for (const PlainFlowLine::Entry& entry : entries) {
            for (const PlainFlowLine::Word& word : {entry.key, entry.value}) {
                const std::uint32_t index =
                    add(word.null ? YamlTree::Kind::NUL : YamlTree::Kind::SCALAR,
                        {line.line + 1, static_cast<int>(word.column) + 1}, YAML::NullAnchor);
                if (!word.null) out.nodes[index].text = word.text;
            }
        }
        return true;
    }

    YamlTree& out;
    std::string_view source;
    const std::vector<YamlTree::PlainLine>& plain;
    const std::vector<YamlTree::PlainLines::Shift>& shifts;
    std::size_t next = 0;     // the first line of the first run not met yet
    bool runStarted = false;  // its "{}" is open
    std::vector<std::uint32_t> anchors;
    std::vector<std::uint32_t> scratch;  // children of the open collections, in order
    std::vector<Open> stack;
    std::vector<PlainFlowLine::Entry> entries;
};

bool YamlTree::load(std::string_view text) {
    PlainLines plainLines;
    std::vector<PlainLine>& plain = plainLines.lines;
    std::string yaml;
    int removed = 0;
    std::size_t plainNodes = 0;
    std::size_t copied = 0;    // text before this is in yaml
    std::size_t head = 0;      // the first line of the last run in plain
    std::size_t headDash = 0;  // where its '-' stands
    int number = 0;
    for (std::size_t at = 0; at < text.size(); ++number) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        std::size_t brace = 0;
        std::size_t close = 0;
        if (PlainFlowLine::read(line, brace, close, nullptr)) {
            const std::size_t dash = line.find('-');
            // A line continues the run when it comes right after the last plain line, with its '{'
            // in the head's column and its '-' at the head's place; any other plain line heads a
            // new run.
            const bool follows = !plain.empty() && plain.back().line + 1 == number &&
                                 plain[head].brace == static_cast<int>(brace) && headDash == dash;
            if (plain.empty()) yaml.reserve(text.size());
            if (follows) {
                yaml.append(text.substr(copied, at - copied));
                copied = std::min(end + 1, text.size());  // the line is left out
                ++plain[head].run;
                plainLines.shifts.back().removed = ++removed;
            } else {
                // The head is copied up to and including its '{', and copying resumes at its '}',
                // so yaml-cpp reads "{}" in its place.
                yaml.append(text.substr(copied, at + brace + 1 - copied));
                copied = at + close;  // from the '}' on
                head = plain.size();
                headDash = dash;
                // The shift's line is the head's line as yaml-cpp counts it; removed grows as the
                // run's later lines are left out.
                plainLines.shifts.push_back({number - removed, removed});
            }
            plain.push_back({number, static_cast<int>(brace), at, end - at, follows ? 0U : 1U});
            // A map and its keys and values; reserved ahead, as the tree is the bulk of the
            // memory that reading a large model takes.
            const auto commas = std::count(line.begin() + static_cast<std::ptrdiff_t>(brace),
                                           line.begin() + static_cast<std::ptrdiff_t>(close), ',');
            // One map node plus one key and one value per entry, with one entry per comma and one
            // more.
            plainNodes += 3 + 2 * static_cast<std::size_t>(commas);
        }
        at = end + 1;
    }
    if (plain.empty()) return loadPlain(text);
    yaml.append(text.substr(copied));
    // Room for the plain lines' nodes and one node per two bytes of the rest of yaml.
    nodes.reserve(plainNodes + yaml.size() / 2);
    links.reserve(plainNodes + yaml.size() / 2);
    try {
        bool complete = false;
        // A parse that fills no run at some head is not kept either: that run began where no block
        // sequence's flow map did.
        if (parse(yaml, text, plainLines, complete) && complete) return true;
    } catch (const YAML::Exception&) {
        // The text as it is decides what the error is.
    }
    // Any exception from parsing the text as it is reaches the caller, so errors carry the text's
    // own marks.
    return loadPlain(text);
}

bool YamlTree::loadPlain(std::string_view text) {
    bool complete = false;
    return parse(std::string(text), text, {}, complete);
}

bool YamlTree::parse(const std::string& yaml, std::string_view text, const PlainLines& plainLines,
                     bool& complete) {
    nodes.clear();
    links.clear();
    scalars.clear();
    std::istringstream in(yaml);
    YAML::Parser parser(in);
    YamlTreeBuilder builder(*this, text, plainLines);
    if (!parser.HandleNextDocument(builder)) return false;
    complete = builder.complete();
    return true;
}

bool YamlTree::sameAs(const YamlTree& other) const {
    // links is compared whole first, then the nodes field by field, scalar texts by content.
    if (links != other.links || nodes.size() != other.nodes.size()) return false;
    return std::equal(nodes.begin(), nodes.end(), other.nodes.begin(),
                      [](const Node& a, const Node& b) {
                          return a.kind == b.kind && a.mark.line == b.mark.line &&
                                 a.mark.column == b.mark.column && a.text == b.text &&
                                 a.first == b.first && a.count == b.count;
                      });
}
