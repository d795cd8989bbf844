/*
 * Serves the unit and point routes of the API. Every handler follows the same order: it resolves
 * the path's unit and point name to a model table and index, sets aside room for the point state
 * before taking the service lock, and then, under the lock, brings moving values up to now (or
 * applies a write) and copies the words and value out. JSON is built only after the lock is
 * released. A PUT is parsed and checked before the lock is taken, and the state it sends back is
 * copied under the same lock as the write, so the reply shows what was stored.
 */
#include "app/http/PointRoutes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/http/JsonReply.h"
#include "app/http/WriteRequest.h"
#include "app/model/ModelNotation.h"
#include "app/model/MotionText.h"
#include "app/model/MotionTime.h"
#include "app/model/PointCodec.h"

namespace {

using json = nlohmann::json;

// A point's value as copied out under the lock, formatted after it.
struct PointState {
    // Holds the scaled value for every type except STRING, whose decoded text goes into text
    // instead. words holds the raw stored words.
    double value = 0.0;
    std::string text;
    std::vector<std::uint16_t> words;
    ModelTable::MasterWrite lastWrite;
};

// Indexed by static_cast<int>(point.table), so the order of these names must follow the values of
// the table enum.
constexpr const char* TABLE_NAMES[] = {"coils", "discrete_inputs", "input_registers",
                                       "holding_registers"};

// The unit of the path's first capture, 0-255, or -1.
int unitOf(const httplib::Request& request) {
    // The route's capture is digits only. A text longer than three digits is refused before stoi,
    // which keeps stoi from overflowing: "0042" gives -1 even though it reads as 42, and "300"
    // passes the length check but fails the range check, also giving -1.
    const std::string& text = request.matches[1].str();
    if (text.size() > 3) return -1;
    const int unit = std::stoi(text);
    return unit <= UINT8_MAX ? unit : -1;
}

// "2026-12-17T01:02:03.456Z".
std::string isoTime(std::int64_t unixNs) {
    // Whole seconds come from integer division. The remainder below gives the milliseconds: a time
    // ending in 123456789 ns has 123456789 / 1000000 = 123, so it prints ".123Z".
    const std::time_t seconds = static_cast<std::time_t>(unixNs / MotionTime::NS_PER_SECOND);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ",
                  static_cast<int>(unixNs % MotionTime::NS_PER_SECOND / 1'000'000));
    return text;
}

std::string hexWord(std::uint16_t word) {
    // "0x%04X" needs six characters plus the terminator. For example, 10 prints as "0x000A".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", word);
    return text;
}

const PointBehaviour* behaviourOf(const UnitModel& unit, const ModelPoint& point) {
    // A point without a behaviour yields null. Otherwise its index selects an entry of the unit's
    // behaviours.
    if (point.behaviour == ModelPoint::NO_BEHAVIOUR) return nullptr;
    return &unit.behaviours[static_cast<std::size_t>(point.behaviour)];
}

bool movesWithTime(const UnitModel& unit, const ModelPoint& point) {
    const PointBehaviour* behaviour = behaviourOf(unit, point);
    // True only for a point that has a behaviour whose motion kind MotionText::timeDriven accepts.
    // putPoint refuses writes to such points.
    return behaviour != nullptr && MotionText::timeDriven(behaviour->motion.kind);
}

// Brings the unit's moving values up to now, as a read does. Under the lock.
void refreshMotion(const ApiContext& context, int unit, ModelTable& table) {
    UnitMotion* motion = context.models->motion(unit);
    // A unit without motion is left as it is.
    if (motion == nullptr) return;
    // applyDue and refreshAll are given the same now, so every value copied afterwards reflects
    // one instant.
    const MotionTime now = MotionTime::now();
    motion->applyDue(now, table);
    motion->refreshAll(now, table);
}

// The room a point's state needs, made before the lock is taken: nothing is allocated
// while it is held.
PointState roomFor(const ModelPoint& point) {
    PointState state;
    // A STRING gets two characters per register: for example, 8 registers give room for 16.
    // copyState later only shrinks this to the decoded length, so it never grows the string under
    // the lock.
    state.words.resize(static_cast<std::size_t>(WriteRequest::storedWordCount(point)));
    if (point.type == PointType::STRING) state.text.resize(2 * std::size_t{point.registers});
    return state;
}

// Under the lock, into the room of roomFor.
void copyState(const ModelTable& table, std::size_t index, PointState& state) {
    const ModelMap& map = table.modelMap();
    const ModelPoint& point = map.unit().points[index];
    const std::uint16_t* words = table.words() + map.wordOf(index);
    // The two words of a long register are not stored next to each other. The low half sits at
    // ModelStore::lowHalf of the point's word, so each word is fetched separately. Other points
    // copy words.size() contiguous words.
    if (point.longRegister) {
        state.words[0] = words[0];
        state.words[1] = table.words()[ModelStore::lowHalf(map.wordOf(index))];
    } else {
        std::copy(words, words + state.words.size(), state.words.begin());
    }
    if (point.type == PointType::STRING) {
        // decodeText writes into the room already set aside and returns the length it used, and
        // the string is cut down to that length.
        state.text.resize(
            PointCodec::decodeText(point, words, state.text.data(), state.text.size()));
    } else {
        state.value = table.pointValue(index);
    }
    // A point no master has written keeps a default lastWrite, and pointJson leaves last_write
    // null while its unixNs is 0.
    if (const ModelTable::MasterWrite* write = table.masterWrite(index)) state.lastWrite = *write;
}

json pointJson(const ApiContext& context, const UnitModel& unit, const ModelPoint& point,
               const PointState& state) {
    json words = json::array();
    // Each raw word is shown as a hex string, in stored order.
    for (const std::uint16_t word : state.words) words.push_back(hexWord(word));
    const PointBehaviour* behaviour = behaviourOf(unit, point);
    // order, behaviour and on_write become JSON null rather than being left out when the point has
    // no byte order, no motion (or motion kind NONE), or no reactions.
    json out = {
        {"name", point.name},
        {"table", TABLE_NAMES[static_cast<int>(point.table)]},
        {"address",
         ModelNotation::addressText(context.models->model().notation, point.table, point.address)},
        {"type", ModelNotation::typeName(point.type)},
        {"order", point.order.size != 0 ? json(ModelNotation::orderText(point.order)) : json()},
        {"access", point.writable ? "rw" : "ro"},
        {"scale", point.scale},
        {"offset", point.offset},
        {"value", point.type == PointType::STRING ? json(state.text) : json(state.value)},
        {"raw", words},
        {"behaviour", behaviour != nullptr && behaviour->motion.kind != MotionKind::NONE
                          ? json(MotionText::format(behaviour->motion))
                          : json()},
        {"on_write", behaviour != nullptr && !behaviour->reactions.empty()
                         ? json(MotionText::format(behaviour->reactions))
                         : json()},
        {"last_write", json()},
    };
    // bit appears only on BIT points and long only on long-register points, so a client must treat
    // both keys as optional.
    if (point.type == PointType::BIT) out["bit"] = point.bit;
    if (point.longRegister) out["long"] = true;
    if (state.lastWrite.unixNs != 0)
        out["last_write"] = {{"value", state.lastWrite.value},
                             {"time", isoTime(state.lastWrite.unixNs)}};
    return out;
}

// The model table of the request's unit, or null after a 404.
ModelTable* modelTableOf(const ApiContext& context, const httplib::Request& request,
                         httplib::Response& response, int& unit) {
    // A unit of -1 skips the table lookup. The 404 message echoes the capture exactly as it was
    // typed, not as it was parsed.
    unit = unitOf(request);
    ModelTable* table = unit >= 0 ? context.modelTable(unit) : nullptr;
    if (table == nullptr)
        JsonReply::error(response, 404,
                         "unit " + request.matches[1].str() + " plays no device of the model");
    return table;
}

// The unit, model table and point index that the path's captures name.
struct NamedPoint {
    int unit = -1;
    ModelTable* table = nullptr;
    std::size_t index = 0;
};

// Finds the point the path names; false after a 404.
bool findPoint(const ApiContext& context, const httplib::Request& request,
               httplib::Response& response, NamedPoint& found) {
    found.table = modelTableOf(context, request, response, found.unit);
    if (found.table == nullptr) return false;
    const std::vector<ModelPoint>& points = found.table->modelMap().unit().points;
    const std::string& name = request.matches[2].str();
    // An exact, case-sensitive linear search in model order. If two points share a name, the first
    // one found wins.
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].name != name) continue;
        found.index = i;
        return true;
    }
    JsonReply::error(response, 404, "no point named " + name);
    return false;
}

void listUnits(const ApiContext& context, httplib::Response& response) {
    json units = json::array();
    // Checks every possible unit number but lists only the served ones. A served unit without a
    // model is still listed, with model false and no device, points or notation.
    for (int unit = 0; unit < UnitList::UNIT_COUNT; ++unit) {
        if (!context.served.contains(unit)) continue;
        const ModelTable* table = context.modelTable(unit);
        json entry = {{"unit", unit}, {"model", table != nullptr}};
        if (table != nullptr) {
            const UnitModel& model = table->modelMap().unit();
            // The product name of its identification, else its model name, if any.
            const std::string& name = !model.identification[4].empty() ? model.identification[4]
                                                                       : model.identification[5];
            // An empty name becomes JSON null rather than an empty string.
            entry["device"] = name.empty() ? json() : json(name);
            entry["points"] = model.points.size();
            entry["notation"] = context.models->model().notation == AddressNotation::REFERENCE
                                    ? "reference"
                                    : "wire";
        }
        entry["tables"] = TABLE_NAMES;
        units.push_back(std::move(entry));
    }
    JsonReply::send(response, {{"units", units}});
}

void listPoints(const ApiContext& context, const httplib::Request& request,
                httplib::Response& response) {
    int unit = -1;
    ModelTable* table = modelTableOf(context, request, response, unit);
    if (table == nullptr) return;
    const UnitModel& model = table->modelMap().unit();
    // Room for every point is set aside first, so the locked section below allocates nothing and
    // is held only for the refresh and the copies.
    std::vector<PointState> states;
    states.reserve(model.points.size());
    for (const ModelPoint& point : model.points) states.push_back(roomFor(point));
    {
        const std::lock_guard<ServiceLock> held(*context.lock);
        refreshMotion(context, unit, *table);
        // All points are copied under one hold of the lock, so the list shows a single instant
        // rather than one instant per point.
        for (std::size_t i = 0; i < states.size(); ++i) copyState(*table, i, states[i]);
    }
    json points = json::array();
    for (std::size_t i = 0; i < states.size(); ++i)
        points.push_back(pointJson(context, model, model.points[i], states[i]));
    JsonReply::send(response, {{"unit", unit}, {"points", points}});
}

void getPoint(const ApiContext& context, const httplib::Request& request,
              httplib::Response& response) {
    NamedPoint named;
    if (!findPoint(context, request, response, named)) return;
    const UnitModel& model = named.table->modelMap().unit();
    // The same sequence as listPoints, for a single point: room first, then refresh and copy under
    // the lock, then JSON after it is released.
    PointState state = roomFor(model.points[named.index]);
    {
        const std::lock_guard<ServiceLock> held(*context.lock);
        refreshMotion(context, named.unit, *named.table);
        copyState(*named.table, named.index, state);
    }
    JsonReply::send(response, pointJson(context, model, model.points[named.index], state));
}

// Under the lock: the checked write into the table and the unit's values that move.
void applyWrite(const ApiContext& context, int unit, ModelTable& table, std::size_t index,
                const WriteRequest::PointWrite& write) {
    const ModelMap& map = table.modelMap();
    const ModelPoint& point = map.unit().points[index];
    std::uint16_t* words = table.words() + map.wordOf(index);
    UnitMotion* motion = context.models->motion(unit);
    const MotionTime now = MotionTime::now();
    // Changes that are already due are applied first. The same now is then passed to set, so the
    // write's time follows theirs.
    if (motion != nullptr) motion->applyDue(now, table);
    switch (write.kind) {
        case WriteRequest::PointWrite::Kind::TEXT:
            (void)PointCodec::encodeText(point, write.text, words);
            return;
        case WriteRequest::PointWrite::Kind::RAW:
            if (point.longRegister) {
                words[0] = write.words[0];
                table.words()[ModelStore::lowHalf(map.wordOf(index))] = write.words[1];
            } else {
                // A raw write stores the words exactly as given. The value decoded from them is
                // then handed to set, so a stateful behaviour restarts from it.
                std::copy(write.words.begin(), write.words.end(), words);
            }
            if (motion != nullptr) motion->set(index, table.pointValue(index), now, table);
            return;
        case WriteRequest::PointWrite::Kind::VALUE:
            // With motion present, the value goes through set. Without it, the value is stored
            // directly and the result of setPointValue is not used.
            if (motion != nullptr) {
                motion->set(index, write.value, now, table);
            } else {
                (void)table.setPointValue(index, write.value);
            }
            return;
    }
}

void putPoint(const ApiContext& context, const httplib::Request& request,
              httplib::Response& response) {
    NamedPoint named;
    if (!findPoint(context, request, response, named)) return;
    const UnitModel& model = named.table->modelMap().unit();
    const ModelPoint& target = model.points[named.index];
    WriteRequest::PointWrite write;
    std::string why;
    // The body is parsed before the time-driven check, so a malformed body for a moving point gets
    // a 400, not a 409.
    if (!WriteRequest::parsePoint(request.body, target, write, why)) {
        JsonReply::error(response, 400, why);
        return;
    }
    // This refusal happens before the lock is taken, so a refused write never takes the lock or
    // touches the table.
    if (movesWithTime(model, target)) {
        JsonReply::error(response, 409,
                         "point " + target.name + " moves with time (" +
                             MotionText::kindName(behaviourOf(model, target)->motion.kind) +
                             ") and cannot be set");
        return;
    }
    PointState state = roomFor(target);
    {
        const std::lock_guard<ServiceLock> held(*context.lock);
        applyWrite(context, named.unit, *named.table, named.index, write);
        // The state is copied in the same locked section as the write, so the reply shows the
        // stored value even if the service thread changes it right afterwards.
        copyState(*named.table, named.index, state);
    }
    JsonReply::send(response, pointJson(context, model, target, state));
}

}  // namespace

void PointRoutes::registerOn(httplib::Server& server, const ApiContext& context) {
    // The handlers copy this pointer, not the context itself.
    const ApiContext* api = &context;
    server.Get("/api/units", [api](const httplib::Request&, httplib::Response& response) {
        listUnits(*api, response);
    });
    server.Get(R"(/api/units/(\d+)/points)",
               [api](const httplib::Request& request, httplib::Response& response) {
                   listPoints(*api, request, response);
               });
    // The name capture excludes "/", so a point name that contains a slash cannot be reached
    // through these routes.
    server.Get(R"(/api/units/(\d+)/points/([^/]+))",
               [api](const httplib::Request& request, httplib::Response& response) {
                   getPoint(*api, request, response);
               });
    server.Put(R"(/api/units/(\d+)/points/([^/]+))",
               [api](const httplib::Request& request, httplib::Response& response) {
                   putPoint(*api, request, response);
               });
}
