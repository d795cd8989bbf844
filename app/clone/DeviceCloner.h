#pragma once
// Reads a device into a LearnedMap, as --clone does, and only reads: per unit its
// identification objects (FC 43/14, regular then basic, following "more follows", then
// one by one those of 0-5 still missing), its FC 17 text, and the four tables, in the ranges
// given or found by TableScanner over the whole address space. Tells its progress through a
// callback, and stops at the pacer's time limit keeping what it found.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/SimulatorConfig.h"
#include "app/clone/ClonePacer.h"
#include "app/clone/DeviceReader.h"
#include "app/clone/TableScanner.h"
#include "app/learn/LearnedMap.h"

class DeviceCloner {
  public:
    enum class Outcome : std::uint8_t { DONE, TIME_UP, FAILED };
    // What is being read now, and whether a step (a table of a unit) has ended.
    using Progress = std::function<void(const std::string& text, bool stepDone)>;

    DeviceCloner(DeviceReader& device, ClonePacer& pacer, LearnedMap& map, Progress progress);

    // units: empty reads unit 1. ranges: empty finds the mapped blocks of every table.
    Outcome clone(const UnitList& units, const std::vector<CloneRange>& ranges);
    [[nodiscard]] const std::string& failure() const { return why; }

  private:
    // False (with why set) when the device did not answer; exceptions are answers.
    enum class Step : std::uint8_t { DONE, TIME_UP, FAILED };
    Step identification(std::uint8_t unit);
    Step objectsFrom(std::uint8_t unit, std::uint8_t code, bool& answered);
    Step slaveId(std::uint8_t unit);
    Step tables(std::uint8_t unit, const std::vector<CloneRange>& ranges);
    // One exchange under the pacer: TIME_UP, FAILED, or DONE with the reply in reply.
    Step ask(const std::uint8_t request[], std::size_t length);

    DeviceReader& device;
    ClonePacer& pacer;
    LearnedMap& map;
    Progress progress;
    TableScanner scanner;
    std::string why;
    std::uint8_t reply[260] = {};
    std::size_t replyLength = 0;
};
