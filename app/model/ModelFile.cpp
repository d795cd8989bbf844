/*
 * Reads a YAML model into a DeviceModel, checks its keys, values and cross-point rules, and
 * reports the first problem as one message with file, line and column. parse loads the text into a
 * YamlTree and refuses an empty text or a second document. YamlModelReader then walks the tree:
 * the top map first, then each device through readUnit. readUnit reads the settings, the points
 * from the file and from an optional CSV, and then runs finishUnit's alias, byte-order, map and
 * behaviour checks. On a failure the units are cleared, so the caller never gets a partial model.
 * read loads a path with loadFile, which also serves as the loader for points_csv files.
 */
#include "app/model/ModelFile.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "app/model/BehaviourCheck.h"
#include "app/model/ModelNotation.h"
#include "app/model/PointBuilder.h"
#include "app/model/PointCsv.h"
#include "app/model/PointMapCheck.h"
#include "app/model/YamlTree.h"

namespace {

// These are the keys each map may hold; entries refuses any other key, so a misspelt key is an
// error rather than being ignored.
constexpr std::array<std::string_view, 2> TOP_KEYS = {"addresses", "devices"};
constexpr std::array<std::string_view, 11> UNIT_KEYS = {"units",
                                                        "order",
                                                        "gaps",
                                                        "split_reads",
                                                        "write_exception",
                                                        "input_registers_are_holding",
                                                        "discrete_inputs_are_coils",
                                                        "identification",
                                                        "slave_id",
                                                        "points",
                                                        "points_csv"};
// FC 43/14 objects 0-5 in their order.
constexpr std::array<std::string_view, 6> IDENTIFICATION_KEYS = {
    "vendor", "product_code", "revision", "vendor_url", "product_name", "model_name"};
// The request processor fetches an identification object into 245 bytes and sends a slave
// id text of 1-249 bytes.
constexpr std::size_t IDENTIFICATION_MAX = 245;
// slave_id is refused when it is empty or longer than this, and identification objects when they
// are empty or longer than IDENTIFICATION_MAX.
constexpr std::size_t SLAVE_ID_MAX = 249;
// This is the bound passed to parseUnsigned for write_exception; a code of 0 is refused
// separately.
constexpr std::uint32_t EXCEPTION_MAX = 255;

using Node = YamlTree::Node;

TextMark markOf(const Node& node) { return node.mark; }

// A linear search, used for every key of every map against these short fixed lists.
template <std::size_t N>
bool known(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (const std::string_view k : keys) {
        if (k == key) return true;
    }
    return false;
}

using UnitSet = std::bitset<UnitList::UNIT_COUNT>;

// Which file a unit's point comes from: its points list in the model file comes first, then
// the rows of its CSV file.
struct PointSources {
    // Points before fromModel came from the model's points list and the rest from the CSV file,
    // because readPoints sets this before readPointsCsv appends. With 3 listed points and 5 CSV
    // rows, point index 4 is reported against the CSV path. When no points list is given this
    // stays 0, so every point is reported against the CSV file.
    std::size_t fromModel = 0;
    std::string csv;
    [[nodiscard]] const std::string& of(std::size_t point, const std::string& model) const {
        return point < fromModel ? model : csv;
    }
};

// A map's entries by key, each key once and known; the order of the file kept.
using Entries = std::vector<std::pair<const Node*, const Node*>>;

class YamlModelReader {
  public:
    // builder starts out with WIRE notation only so that it exists; read replaces it once
    // addresses is known.
    YamlModelReader(const YamlTree& yaml, const std::string& fileName,
                    const ModelFile::TextLoader& textLoader)
        : tree(yaml),
          file(fileName),
          loader(textLoader),
          builder(fileName, AddressNotation::WIRE) {}

    bool read(DeviceModel& model) {
        const Node& root = tree.root();
        Entries top;
        if (!entries(root, "the model", TOP_KEYS, top)) return false;
        const Node* addresses = find(top, "addresses");
        const Node* devices = find(top, "devices");
        if (addresses == nullptr || devices == nullptr) {
            return fail(markOf(root), addresses == nullptr ? "model has no \"addresses\""
                                                           : "model has no \"devices\"");
        }
        std::string text;
        if (!scalar(*addresses, "addresses", text)) return false;
        if (text != "wire" && text != "reference")
            return fail(markOf(*addresses), "addresses \"" + text + "\" is not wire or reference");
        notation = text == "wire" ? AddressNotation::WIRE : AddressNotation::REFERENCE;
        model.notation = notation;
        // Every message from here on is built with the notation the file declared.
        builder = PointBuilder(file, notation);
        if (devices->kind != YamlTree::Kind::SEQUENCE || YamlTree::size(*devices) == 0)
            return fail(markOf(*devices), "devices is not a list of devices");
        // taken collects the unit ids of every device read so far, which lets readUnit catch an id
        // that two devices share.
        UnitSet taken;
        for (std::size_t i = 0; i < YamlTree::size(*devices); ++i) {
            UnitModel unit;
            if (!readUnit(tree.item(*devices, i), unit, taken)) return false;
            model.units.push_back(std::move(unit));
        }
        return true;
    }

    // The message of the first failure; it has meaning only after read has returned false.
    std::string error;

  private:
    // Every failure goes through here and is formatted by the builder, which holds the file name
    // and notation.
    bool fail(TextMark mark, std::string_view what) {
        error = builder.message(mark, what);
        return false;
    }

    template <std::size_t N>
    bool entries(const Node& node, std::string_view what,
                 const std::array<std::string_view, N>& keys, Entries& result) {
        if (node.kind != YamlTree::Kind::MAP)
            return fail(markOf(node), std::string(what) + " is not a map of keys");
        for (std::size_t i = 0; i < YamlTree::size(node); ++i) {
            const Node& keyNode = tree.key(node, i);
            const Node& value = tree.value(node, i);
            std::string key;
            if (!scalar(keyNode, "a key", key)) return false;
            if (!known(keys, key)) return fail(markOf(keyNode), "unknown key \"" + key + "\"");
            // Duplicate keys are refused here with a search over the entries already kept, rather
            // than being left to the YAML layer.
            if (find(result, key) != nullptr)
                return fail(markOf(keyNode), "key \"" + key + "\" given twice");
            // A missing value has no place of its own: yaml-cpp marks where the next begins.
            if (value.kind == YamlTree::Kind::NUL)
                return fail(markOf(keyNode), key + " needs a value");
            result.emplace_back(&keyNode, &value);
        }
        return true;
    }

    static const Node* find(const Entries& map, std::string_view key) {
        for (const auto& [name, value] : map) {
            if (name->text == key) return value;
        }
        return nullptr;
    }

    // Accepts only a scalar, and gives a null and a map or sequence different messages.
    bool scalar(const Node& node, std::string_view what, std::string& text) {
        if (node.kind == YamlTree::Kind::NUL)
            return fail(markOf(node), std::string(what) + " needs a value");
        if (node.kind != YamlTree::Kind::SCALAR)
            return fail(markOf(node), std::string(what) + " is not a single value");
        text = node.text;
        return true;
    }

    bool flag(const Node& node, std::string_view key, bool& value) {
        std::string text;
        if (!scalar(node, key, text)) return false;
        if (!ModelNotation::parseFlag(text, value))
            return fail(markOf(node), std::string(key) + " \"" + text + "\" is not true or false");
        return true;
    }

    bool readUnit(const Node& device, UnitModel& unit, UnitSet& taken);
    bool readUnitSettings(const Entries& map, UnitModel& unit);
    bool readIdentification(const Node& node, UnitModel& unit);
    bool readPoints(const Node& node, UnitModel& unit, PointSources& sources);
    bool readPointsCsv(const Node& node, UnitModel& unit, PointSources& sources);
    bool finishUnit(UnitModel& unit, const PointSources& sources);

    const YamlTree& tree;
    const std::string& file;
    const ModelFile::TextLoader& loader;
    AddressNotation notation = AddressNotation::WIRE;
    PointBuilder builder;
};

bool YamlModelReader::readUnit(const Node& device, UnitModel& unit, UnitSet& taken) {
    Entries map;
    if (!entries(device, "a device", UNIT_KEYS, map)) return false;
    const Node* units = find(map, "units");
    if (units == nullptr) return fail(markOf(device), "device has no \"units\"");
    std::string text;
    if (!scalar(*units, "units", text)) return false;
    if (!unit.units.parse(text))
        return fail(markOf(*units), "units \"" + text + "\" is not a unit list such as 1-3,7");
    unit.unitsMark = markOf(*units);
    // Each id in the list is claimed in taken, and the first id already claimed by an earlier
    // device fails with its number.
    for (int id = 0; id < UnitList::UNIT_COUNT; ++id) {
        if (!unit.units.contains(id)) continue;
        const auto bit = static_cast<std::size_t>(id);
        if (taken.test(bit))
            return fail(markOf(*units), "unit " + std::to_string(id) + " is in two devices");
        taken.set(bit);
    }
    if (!readUnitSettings(map, unit)) return false;
    // Points are read once the aliases and the default order are known.
    PointSources sources;
    if (const Node* points = find(map, "points")) {
        if (!readPoints(*points, unit, sources)) return false;
    }
    if (const Node* csv = find(map, "points_csv")) {
        if (!readPointsCsv(*csv, unit, sources)) return false;
    }
    return finishUnit(unit, sources);
}

bool YamlModelReader::readUnitSettings(const Entries& map, UnitModel& unit) {
    std::string text;
    if (const Node* order = find(map, "order")) {
        if (!scalar(*order, "order", text)) return false;
        if (!ModelNotation::parseOrder(text, unit.defaultOrder))
            return fail(markOf(*order), "unknown order \"" + text + "\"");
    }
    if (const Node* gaps = find(map, "gaps")) {
        if (!scalar(*gaps, "gaps", text)) return false;
        if (text != "exception" && text != "zero")
            return fail(markOf(*gaps), "gaps \"" + text + "\" is not exception or zero");
        unit.gaps = text == "zero" ? GapPolicy::ZERO : GapPolicy::EXCEPTION;
    }
    if (const Node* splits = find(map, "split_reads")) {
        if (!scalar(*splits, "split_reads", text)) return false;
        if (text != "serve" && text != "refuse")
            return fail(markOf(*splits), "split_reads \"" + text + "\" is not serve or refuse");
        unit.splits = text == "refuse" ? SplitPolicy::REFUSE : SplitPolicy::SERVE;
    }
    if (const Node* exception = find(map, "write_exception")) {
        if (!scalar(*exception, "write_exception", text)) return false;
        std::uint32_t code = 0;
        // The bound passed to parseUnsigned is EXCEPTION_MAX and 0 is refused here, so only codes
        // 1 to 255 reach writeException.
        if (!ModelNotation::parseUnsigned(text, EXCEPTION_MAX, code) || code == 0)
            return fail(markOf(*exception), "write_exception \"" + text + "\" is not 1-255");
        unit.writeException = static_cast<std::uint8_t>(code);
    }
    if (const Node* alias = find(map, "input_registers_are_holding")) {
        if (!flag(*alias, "input_registers_are_holding", unit.inputRegistersAreHolding))
            return false;
    }
    if (const Node* alias = find(map, "discrete_inputs_are_coils")) {
        if (!flag(*alias, "discrete_inputs_are_coils", unit.discreteInputsAreCoils)) return false;
    }
    if (const Node* identification = find(map, "identification")) {
        if (!readIdentification(*identification, unit)) return false;
    }
    if (const Node* slaveId = find(map, "slave_id")) {
        if (!scalar(*slaveId, "slave_id", unit.slaveIdText)) return false;
        if (unit.slaveIdText.empty() || unit.slaveIdText.size() > SLAVE_ID_MAX)
            return fail(markOf(*slaveId), "slave_id is not 1-249 characters");
    }
    return true;
}

bool YamlModelReader::readIdentification(const Node& node, UnitModel& unit) {
    Entries map;
    if (!entries(node, "identification", IDENTIFICATION_KEYS, map)) return false;
    // This walks the six object keys in their order rather than the map, so each text lands at its
    // FC 43/14 object index whatever order the file used.
    for (std::size_t object = 0; object < IDENTIFICATION_KEYS.size(); ++object) {
        const Node* value = find(map, IDENTIFICATION_KEYS[object]);
        if (value == nullptr) continue;
        std::string& text = unit.identification[object];
        if (!scalar(*value, IDENTIFICATION_KEYS[object], text)) return false;
        if (text.empty() || text.size() > IDENTIFICATION_MAX) {
            return fail(markOf(*value),
                        std::string(IDENTIFICATION_KEYS[object]) + " is not 1-245 characters");
        }
    }
    return true;
}

bool YamlModelReader::readPoints(const Node& node, UnitModel& unit, PointSources& sources) {
    if (node.kind != YamlTree::Kind::SEQUENCE)
        return fail(markOf(node), "points is not a list of points");
    const std::size_t count = YamlTree::size(node);
    unit.points.reserve(count);
    PointFields source;
    for (std::size_t i = 0; i < count; ++i) {
        const Node& item = tree.item(node, i);
        if (item.kind != YamlTree::Kind::MAP)
            return fail(markOf(item), "a point is not a map of keys");
        source.mark = markOf(item);
        // source is reused from point to point, but every field of the resized list is rewritten,
        // so no key from an earlier point survives.
        source.fields.resize(YamlTree::size(item));
        for (std::size_t k = 0; k < source.fields.size(); ++k) {
            const Node& key = tree.key(item, k);
            const Node& value = tree.value(item, k);
            PointField& field = source.fields[k];
            if (!scalar(key, "a key", field.key)) return false;
            // As in entries, a missing value is reported at its key.
            if (value.kind == YamlTree::Kind::NUL)
                return fail(markOf(key), field.key + " needs a value");
            if (!scalar(value, field.key, field.value)) return false;
            field.keyMark = markOf(key);
            field.valueMark = markOf(value);
        }
        ModelPoint point;
        // builder.build is given unit.behaviours so that a point's behaviour can be stored with
        // the unit; on a failure it writes the message into error.
        if (!builder.build(source, point, unit.behaviours, error)) return false;
        unit.points.push_back(std::move(point));
    }
    // This is recorded after the list is read, so CSV rows appended afterwards count as CSV
    // points.
    sources.fromModel = unit.points.size();
    return true;
}

bool YamlModelReader::readPointsCsv(const Node& node, UnitModel& unit, PointSources& sources) {
    std::string name;
    if (!scalar(node, "points_csv", name)) return false;
    if (name.empty()) return fail(markOf(node), "points_csv needs a file name");
    std::string path = name;
    // A relative CSV name is resolved against the model file's directory: for dir/plant.yaml,
    // points_csv: a.csv reads dir/a.csv. An absolute name, or a model path without a slash, is
    // used as given.
    const std::size_t slash = file.rfind('/');
    if (name.front() != '/' && slash != std::string::npos) path = file.substr(0, slash + 1) + name;
    std::string text;
    std::string reason;
    // A loader that is not set fails the same way as one that cannot read the file.
    if (!loader || !loader(path, text, reason))
        return fail(markOf(node), "cannot read " + path + ": " + reason);
    // The CSV rows get a PointBuilder of their own, so their messages name the CSV path; the rows
    // are appended after any points from the list.
    if (!PointCsv::read(text, PointBuilder(path, notation), unit.points, unit.behaviours, error))
        return false;
    sources.csv = path;
    return true;
}

bool YamlModelReader::finishUnit(UnitModel& unit, const PointSources& sources) {
    for (std::size_t i = 0; i < unit.points.size(); ++i) {
        ModelPoint& point = unit.points[i];
        const bool aliased =
            (point.table == PointTable::INPUT_REGISTERS && unit.inputRegistersAreHolding) ||
            (point.table == PointTable::DISCRETE_INPUTS && unit.discreteInputsAreCoils);
        // A point on a table this device aliases is refused, and the message is built against the
        // file the point came from.
        if (aliased) {
            error = PointBuilder(sources.of(i, file), notation)
                        .message({point.line, point.column},
                                 std::string("point \"") + point.name + "\" is on " +
                                     ModelNotation::tableName(point.table) +
                                     ", which this device aliases to another table");
            return false;
        }
        const std::uint8_t size = ModelNotation::valueSize(point.type);
        // A point without its own order takes the unit's default only when the sizes match;
        // otherwise it gets the wire order 0 to 7 at its own size. Example: with a 4-byte default
        // and an 8-byte point, the point gets order 0-7 with size 8. A size of 0 from valueSize
        // leaves the order untouched.
        if (point.order.size == 0 && size != 0) {
            point.order = unit.defaultOrder.size == size ? unit.defaultOrder : ByteOrder{};
            point.order.size = size;
        }
    }
    std::size_t index = 0;
    std::string what;
    // PointMapCheck runs over all of the unit's points at once, after the points from both sources
    // are in; index then names the point it failed on.
    if (!PointMapCheck::check(unit.points, index, what)) {
        const ModelPoint& point = unit.points[index];
        error = PointBuilder(sources.of(index, file), notation)
                    .message({point.line, point.column}, what);
        return false;
    }
    TextMark mark;
    // BehaviourCheck needs the whole unit, so it runs last; it also fills in the source and target
    // indexes that the behaviours use.
    if (!BehaviourCheck::check(unit, index, mark, what)) {
        error = PointBuilder(sources.of(index, file), notation).message(mark, what);
        return false;
    }
    return true;
}

// Notes where documents begin; the rest of the events are not needed.
class DocumentStarts : public YAML::EventHandler {
  public:
    // Keeps the mark of the latest document start, so after two documents it holds where the
    // second one begins.
    void OnDocumentStart(const YAML::Mark& mark) override { last = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

    YAML::Mark last;
};

// The tree holds the first document only: one after "---" would be ignored, so it is refused.
// Only a text with a line starting "..." or a "---" after content can hold one (a "---"
// after nothing but comments starts the first); the parser is then asked for at most two
// documents, as yaml-cpp's LoadAll can loop for ever on some broken texts.
bool secondDocument(std::string_view text, TextMark& mark) {
    // marker records a line that starts with a document end, or with a document start after
    // content. content records that some line so far held something other than blanks or a
    // comment.
    bool marker = false;
    bool content = false;
    for (std::size_t at = 0; at < text.size() && !marker;) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        const std::string_view start = line.substr(0, 3);
        // This is tested before content is updated for the same line, so a '---' line that follows
        // only comments does not count.
        marker = start == "..." || (start == "---" && content);
        const std::size_t first = line.find_first_not_of(" \t\r");
        content = content || (first != std::string_view::npos && line[first] != '#');
        at = end + 1;
    }
    // Most texts return here, without a second parse.
    if (!marker) return false;
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentStarts starts;
    // At most two documents are parsed, and false from either call means there is no second one.
    if (!parser.HandleNextDocument(starts) || !parser.HandleNextDocument(starts)) return false;
    // yaml-cpp counts lines and columns from 0, while messages count them from 1.
    mark = {starts.last.line + 1, starts.last.column + 1};
    return true;
}

}  // namespace

ModelReadResult ModelFile::parse(std::string_view text, const std::string& fileName,
                                 const TextLoader& loader) {
    ModelReadResult result;
    result.model.fileName = fileName;
    // YAML syntax errors are thrown and caught below, whereas the model's own checks return false
    // instead.
    try {
        YamlTree tree;
        YamlModelReader reader(tree, fileName, loader);
        TextMark second;
        if (!tree.load(text)) {
            result.error = modelMessage(fileName, {1, 1}, "the model is empty");
        } else if (secondDocument(text, second)) {
            result.error = modelMessage(fileName, second, "a second YAML document");
        } else if (!reader.read(result.model)) {
            result.error = reader.error;
            // A failed read may already have pushed some units, so they are dropped and a result
            // with an error holds no units.
            result.model.units.clear();
        }
    } catch (const YAML::Exception& e) {
        // A negative line or column in the exception's mark becomes 1, so the message still has a
        // position.
        const TextMark mark = {e.mark.line < 0 ? 1 : e.mark.line + 1,
                               e.mark.column < 0 ? 1 : e.mark.column + 1};
        result.error = modelMessage(fileName, mark, "does not parse: " + e.msg);
        result.model.units.clear();
    }
    return result;
}

ModelReadResult ModelFile::read(const std::string& path) {
    std::string text;
    std::string reason;
    if (!loadFile(path, text, reason)) {
        ModelReadResult result;
        result.model.fileName = path;
        // An unreadable file has no position inside it, so the mark is left as default.
        result.error = modelMessage(path, {}, reason);
        return result;
    }
    // Passing loadFile as the loader means points_csv files are read from disk the same way as the
    // model.
    return parse(text, path, loadFile);
}

bool ModelFile::loadFile(const std::string& path, std::string& text, std::string& reason) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    text.clear();
    // Room for the whole file at once: a large model would otherwise be copied as it grows.
    if (std::fseek(in, 0, SEEK_END) == 0) {
        const long size = std::ftell(in);
        if (size > 0) text.reserve(static_cast<std::size_t>(size));
        std::rewind(in);
    }
    char buffer[65536];
    std::size_t got = 0;
    // A register map of every address of every table is a few MiB; a path such as
    // /dev/zero must not be read for ever.
    while (text.size() <= MAX_FILE_SIZE && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        text.append(buffer, got);
    const bool failed = std::ferror(in) != 0;
    // errno is saved before fclose, which may change it.
    const int saved = errno;
    std::fclose(in);
    if (failed) {
        reason = std::strerror(saved);
        return false;
    }
    if (text.size() > MAX_FILE_SIZE) {
        reason = "larger than 64 MiB";
        return false;
    }
    return true;
}
