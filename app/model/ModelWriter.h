#pragma once
// Writes a device model as a model file that ModelFile reads back to the same map: the
// devices with their unit ids, identification objects, FC 17 text and points. The models
// made by watching masters (--learn) and by reading a device (--clone) are raw words and
// bits, so a point is written with its name, table, wire address, type, access and value:
// bool and u16 points at scale 1 keep their values exactly. Order, scale, offset, behaviours
// and reactions are not written.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/model/DeviceModel.h"

class ModelWriter {
  public:
    // The file's text; header lines (without '#') come first as comments.
    [[nodiscard]] static std::string text(const DeviceModel& model, std::string_view header);
    // Writes text to path whole or not at all: into a new file beside it, then renamed over
    // it, so a reader never sees half a model. Returns "" or why it failed.
    [[nodiscard]] static std::string writeFile(const std::string& path, std::string_view text);
    // Whether a file can be written at path, by creating and removing one beside it: asked
    // at start-up, so that a path that fails is told before anything is served.
    [[nodiscard]] static std::string checkWritable(const std::string& path);
    // The point of one raw word or bit, as learn and clone make them: named after its table
    // and address (hr_7), bool or u16 at scale 1, writable in the tables masters write.
    [[nodiscard]] static ModelPoint rawPoint(PointTable table, std::uint16_t address,
                                             std::uint16_t value);
    // text as a YAML double-quoted scalar, with escapes for what cannot stand in one.
    [[nodiscard]] static std::string quoted(std::string_view text);
};
