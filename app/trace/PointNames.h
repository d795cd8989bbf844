#pragma once
// The points of a device model that a request or reply touches, named on its trace line with
// their engineering values: "points {setpoint=21.5 tag="FX-200"}" in text,
// "points":{"setpoint":21.5,"tag":"FX-200"} in JSON, in address order.
//
// RX: the points of a request's write part, with the values the master sends, read off the
// request's bytes (a write that is then refused still shows what was asked); function 22
// with the value its masks make of the register's present value. TX: the points of a read
// reply (1, 2, 3, 4, 23), with the values read off the reply's bytes; the read range comes
// from the request (PendingReads). Exception replies and replies whose byte count does not
// fit their request name no points.
//
// A point has a value only when the range carries all of it, in the form the point is kept
// in: a range that starts or ends inside a multi-register value, a 16-bit access to a 32-bit
// register or a 32-bit access to a 16-bit one name the point with ? (null in JSON). Numbers
// show as the shortest text that reads back to the value: f32 values at float precision, and
// integer types as many decimals as their scale and offset have, so raw 2301 at scale 0.1
// is 230.1. Strings are quoted, bits are 0 or 1, NaN and infinities are nan, inf, -inf
// (strings in JSON). A line too short for all of them ends the list with how many there were.
//
// Built before serving; naming allocates nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/model/ModelMap.h"
#include "app/model/ModelTable.h"
#include "app/model/ModelUnits.h"
#include "app/trace/PendingReads.h"
#include "app/trace/TraceLine.h"
#include "app/units/UnitList.h"
#include "engine/RequestSpan.h"
#include "engine/ServiceLock.h"

class PointNames {
  public:
    PointNames() = default;
    // The units of a loaded model.
    // The units of a loaded model. lock, when not null, is held while a register's present
    // value is read (a mask write's result), since another thread may change it.
    explicit PointNames(const ModelUnits& model, ServiceLock* lock = nullptr);

    // Unit id `unit` plays the device of map with table; map and table outlive this.
    void addUnit(int unit, const ModelMap& map, const ModelTable& table);
    [[nodiscard]] bool plays(int unit) const;

    // RX: the points that span's write part touches; pdu is the request that span decodes.
    void written(TraceLine& line, int unit, const RequestSpan& span, const std::uint8_t pdu[],
                 std::size_t length) const;
    // TX: the points of the reply pdu to the request whose read part is read.
    void read(TraceLine& line, const PendingReads::Read& read, const std::uint8_t pdu[],
              std::size_t length) const;

  private:
    ServiceLock* tableLock = nullptr;
    // What the trace keeps of one device beyond its map.
    struct Device {
        const ModelMap* map = nullptr;
        // Per point: 10^decimals of its scale and offset, the inverse of the step that an
        // integer type's values are rounded to.
        std::vector<double> decimalScale;
    };
    struct Unit {
        const Device* device = nullptr;
        const ModelTable* table = nullptr;
    };
    class Naming;

    static std::unique_ptr<Device> index(const ModelMap& map);

    std::vector<std::unique_ptr<Device>> devices;
    Unit units[UnitList::UNIT_COUNT];
};
