/*
 * Drives the read of each chosen unit: identification objects, then the FC 17 text, then the
 * tables through TableScanner. Each request made here goes through ask, which takes a pacer turn,
 * exchanges, marks the unit as present and checks the reply's address and function; the shared
 * reply buffer then holds the answer for ExchangeLearning to decode. A step ending in TIME_UP or
 * FAILED stops the whole clone.
 */
#include "app/clone/DeviceCloner.h"

#include <utility>

#include "app/learn/ExchangeLearning.h"
#include "app/model/ModelNotation.h"
#include "engine/MbusProtocol.h"

namespace {

// The objects a model holds: 0-5.
constexpr std::uint8_t MODEL_OBJECTS = 6;
// "More follows" is followed at most this often: a device whose chain never ends is not
// followed forever.
constexpr int MAX_FOLLOW_UPS = 16;

constexpr PointTable TABLES[] = {PointTable::COILS, PointTable::DISCRETE_INPUTS,
                                 PointTable::INPUT_REGISTERS, PointTable::HOLDING_REGISTERS};

}  // namespace

DeviceCloner::DeviceCloner(DeviceReader& reader, ClonePacer& requestPacer, LearnedMap& learned,
                           Progress report)
    : device(reader),
      pacer(requestPacer),
      map(learned),
      progress(std::move(report)),
      scanner(reader, requestPacer, learned) {}

DeviceCloner::Step DeviceCloner::ask(const std::uint8_t request[], std::size_t length) {
    if (!pacer.nextTurn()) return Step::TIME_UP;
    replyLength = 0;
    if (!device.exchange(request, length, reply, replyLength, why)) return Step::FAILED;
    // Whatever it answers, the unit is there.
    map.answered(request[0]);
    // The exception flag is masked off, so an exception reply counts as DONE and is left for the
    // decoder; a reply from another unit or to another function is a failure. Requiring 2 bytes
    // also lets callers pass replyLength - 1 without wrapping.
    if (replyLength < 2 || reply[0] != request[0] ||
        (reply[1] & ~MBUS_EXCEPTION_FLAG) != request[1]) {
        why = "the reply to function " + std::to_string(request[1]) + " does not fit it";
        return Step::FAILED;
    }
    return Step::DONE;
}

DeviceCloner::Step DeviceCloner::objectsFrom(std::uint8_t unit, std::uint8_t code, bool& answered) {
    answered = false;
    std::uint8_t object = 0;
    // At most MAX_FOLLOW_UPS + 1 requests per code, 17: the first read from object 0 and its
    // follow-ups.
    for (int round = 0; round <= MAX_FOLLOW_UPS; ++round) {
        const std::uint8_t request[] = {unit, MBUS_ENCAPSULATED_INTERFACE, MBUS_MEI_READ_DEVICE_ID,
                                        code, object};
        if (const Step step = ask(request, sizeof request); step != Step::DONE) return step;
        bool more = false;
        std::uint8_t next = 0;
        // An exception, or a reply that does not add up: nothing more from this code.
        if (ExchangeLearning::identificationObjects(map, unit, reply + 1, replyLength - 1, more,
                                                    next) < 0)
            return Step::DONE;
        answered = true;
        // A next object id not above the current one would ask for the same objects again, so the
        // chain ends there.
        if (!more || next <= object) return Step::DONE;
        object = next;
    }
    return Step::DONE;
}

DeviceCloner::Step DeviceCloner::identification(std::uint8_t unit) {
    bool answered = false;
    Step step = objectsFrom(unit, MBUS_READ_DEVICE_ID_REGULAR, answered);
    // Basic is asked only when regular ran to DONE without any object, not after a failure or
    // time-up.
    if (step == Step::DONE && !answered)
        step = objectsFrom(unit, MBUS_READ_DEVICE_ID_BASIC, answered);
    if (step != Step::DONE || !answered) return step;
    // A stream read stops at the first object a device lacks; the later ones may still be.
    for (std::uint8_t object = 0; object < MODEL_OBJECTS; ++object) {
        if (map.hasIdentification(unit, object)) continue;
        const std::uint8_t request[] = {unit, MBUS_ENCAPSULATED_INTERFACE, MBUS_MEI_READ_DEVICE_ID,
                                        MBUS_READ_DEVICE_ID_INDIVIDUAL, object};
        step = ask(request, sizeof request);
        if (step != Step::DONE) return step;
        bool more = false;
        std::uint8_t next = 0;
        (void)ExchangeLearning::identificationObjects(map, unit, reply + 1, replyLength - 1, more,
                                                      next);
    }
    return Step::DONE;
}

DeviceCloner::Step DeviceCloner::slaveId(std::uint8_t unit) {
    const std::uint8_t request[] = {unit, MBUS_REPORT_SLAVE_ID};
    const Step step = ask(request, sizeof request);
    const char* text = nullptr;
    std::size_t textLength = 0;
    // The text is stored only when the reply is one that slaveIdText can read; an exception or
    // unreadable reply still lets the unit go on to its tables.
    if (step == Step::DONE &&
        ExchangeLearning::slaveIdText(reply + 1, replyLength - 1, text, textLength))
        map.slaveId(unit, std::string_view(text, textLength));
    return step;
}

DeviceCloner::Step DeviceCloner::tables(std::uint8_t unit, const std::vector<CloneRange>& ranges) {
    std::vector<CloneRange> everything;
    // With no ranges given each table is searched whole; these four spans of 0-65535 then serve
    // only the progress text, since discover takes no range.
    for (const PointTable table : TABLES) everything.push_back({table, 0, 0xFFFF});
    for (const CloneRange& range : ranges.empty() ? everything : ranges) {
        const std::string name = ModelNotation::tableName(range.table);
        // Replaced for every range, so each read reports the current unit, the table name and the
        // address about to be read.
        scanner.setReadHook([this, unit, name](std::uint32_t address) {
            progress("unit " + std::to_string(unit) + " " + name + " at " + std::to_string(address),
                     false);
        });
        progress("unit " + std::to_string(unit) + " " + name + " " + std::to_string(range.first) +
                     "-" + std::to_string(range.last),
                 false);
        const TableScanner::Outcome outcome =
            ranges.empty() ? scanner.discover(unit, range.table)
                           : scanner.scan(unit, range.table, range.first, range.last);
        switch (outcome) {
            case TableScanner::Outcome::DONE:
                break;
            // A table the unit lacks ends only that range; the next one is still read, and this
            // one is still reported done.
            case TableScanner::Outcome::UNSUPPORTED:
                progress("unit " + std::to_string(unit) + " " + name + ": not supported", false);
                break;
            case TableScanner::Outcome::TIME_UP:
                return Step::TIME_UP;
            case TableScanner::Outcome::FAILED:
                why = scanner.failure();
                return Step::FAILED;
        }
        progress("unit " + std::to_string(unit) + " " + name + " " + std::to_string(range.first) +
                     "-" + std::to_string(range.last) + " done",
                 true);
    }
    return Step::DONE;
}

DeviceCloner::Outcome DeviceCloner::clone(const UnitList& units,
                                          const std::vector<CloneRange>& ranges) {
    // A copy, so adding the default unit leaves the caller's list as it was.
    UnitList chosen = units;
    if (chosen.empty()) chosen.insert(1);
    // Units are taken in address order whatever order the list holds, and the first unit that
    // fails ends the clone without reading the later ones.
    for (int unit = 0; unit < MBUS_SLAVE_ADDRESS_COUNT; ++unit) {
        if (!chosen.contains(unit)) continue;
        const auto id = static_cast<std::uint8_t>(unit);
        progress("unit " + std::to_string(unit) + " identification", false);
        Step step = identification(id);
        if (step == Step::DONE) step = slaveId(id);
        if (step == Step::DONE) step = tables(id, ranges);
        if (step == Step::TIME_UP) return Outcome::TIME_UP;
        if (step == Step::FAILED) {
            why = "unit " + std::to_string(unit) + ": " + why;
            return Outcome::FAILED;
        }
    }
    return Outcome::DONE;
}
