#include "app/model/PointMapCheck.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace {

// What a point occupies in its table: registers first..last, or a bit address.
struct Span {
    PointTable table;
    std::uint32_t first;
    std::uint32_t last;
    bool isBit;  // a BIT point: shares its register with other bits
    std::uint8_t bit;
    std::size_t index;
};

bool before(const Span& a, const Span& b) {
    if (a.table != b.table) return a.table < b.table;
    if (a.first != b.first) return a.first < b.first;
    if (a.last != b.last) return a.last < b.last;
    // Bits of a register next to each other and ahead of a whole-register point there.
    if (a.isBit != b.isBit) return a.isBit;
    if (a.bit != b.bit) return a.bit < b.bit;
    return a.index < b.index;
}

bool clash(const Span& a, const Span& b) {
    if (a.table != b.table || b.first > a.last) return false;
    return !(a.isBit && b.isBit && a.first == b.first && a.bit != b.bit);
}

}  // namespace

bool PointMapCheck::check(const std::vector<ModelPoint>& points, std::size_t& index,
                          std::string& what) {
    std::unordered_map<std::string_view, std::size_t> names;
    names.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto [at, added] = names.emplace(points[i].name, i);
        if (!added) {
            index = i;
            what = "point name \"" + points[i].name + "\" is used twice";
            return false;
        }
    }

    std::vector<Span> spans;
    spans.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ModelPoint& point = points[i];
        const std::uint32_t first = point.address;
        spans.push_back({point.table, first, first + point.registers - 1U,
                         point.type == PointType::BIT, point.bit, i});
    }
    std::sort(spans.begin(), spans.end(), before);
    // The span reaching furthest so far: any later-starting span that begins inside it
    // overlaps it. Among bits of one register the previous one is that span.
    const Span* reach = nullptr;
    for (const Span& span : spans) {
        if (reach != nullptr && clash(*reach, span)) {
            const Span& later = reach->index > span.index ? *reach : span;
            const Span& earlier = reach->index > span.index ? span : *reach;
            index = later.index;
            what = "point \"" + points[later.index].name + "\" overlaps \"" +
                   points[earlier.index].name + "\"";
            return false;
        }
        if (reach == nullptr || reach->table != span.table || span.last >= reach->last)
            reach = &span;
    }
    return checkLongRegisters(points, index, what);
}

bool PointMapCheck::checkLongRegisters(const std::vector<ModelPoint>& points, std::size_t& index,
                                       std::string& what) {
    // The first 32-bit register at each address, of either register table.
    std::unordered_map<std::uint16_t, std::size_t> longs;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ModelPoint& point = points[i];
        if (!point.longRegister) continue;
        const auto [at, added] = longs.emplace(point.address, i);
        // Two in one table overlap, which the check above has named already.
        if (!added && points[at->second].table != point.table) {
            index = i;
            what = "point \"" + point.name +
                   "\" is a 32-bit register at the address of 32-bit register \"" +
                   points[at->second].name +
                   "\" of the other register table; a unit keeps one 32-bit register per address";
            return false;
        }
    }
    return true;
}
