#pragma once
// The data table of one unit id that plays a device model: serves the points of a shared
// ModelMap from the unit's own words, with the model's access rules, and logs every access
// with the same lines as the diagnostic table. Built once per unit id before serving;
// serving allocates nothing.
//
// The words are a ModelStore (640 KiB) in anonymous memory that the kernel commits page
// by page as it is first touched, so resident memory follows the pages that hold points;
// with an image file the table serves from the file's unit instead (useStore).
//
// What the engine gets back (0 = not done, which it answers with exception 02):
// - a gap: 0, or zeros on reads when the unit says so; a write there is always 0;
// - a write touching a read-only or unmapped register or coil: 0, and nothing changes;
// - a read that starts or ends inside a multi-register value: served word by word, or 0
//   when the unit refuses splits;
// - 32-bit registers: readLongRegisters serves a range made only of long-register points
//   of the table the request's function code names (FC 3 holding, FC 4 input) and answers 0
//   otherwise, so the engine serves 16-bit; a 16-bit read or write of a long register is 0;
// - discrete inputs and input registers are never written; a register of BIT points is
//   written whole, also the bits that no point names.
// A refused read gets exception 02, a refused write the unit's writeException
// (refusalException).
//
// Values that move (setMotion): a read first applies the reactions that fell due and
// refreshes the moving points of its range (also a read then refused: a per-read counter
// counts it); a write applies the due reactions before its values are stored and reports
// them after. The clocks are read once per such request, and only when the range holds a
// moving or reacting point or a reaction waits; without a motion nothing of this costs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/model/ModelMap.h"
#include "app/model/MotionTime.h"
#include "table/AccessLog.h"
#include "table/MbusDataTableInterface.h"

class UnitMotion;

class ModelTable : public MbusDataTableInterface {
  public:
    // The map must outlive the table, which starts from the map's start values.
    ModelTable(const ModelMap& map, int slaveAddress);
    ModelTable(const ModelTable&) = delete;
    ModelTable& operator=(const ModelTable&) = delete;
    ~ModelTable() override;

    int readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt) override;
    int writeHoldingRegisters(int startRef, const std::int16_t regArr[], int refCnt) override;
    int readLongRegisters(int startRef, long regArr[], int refCnt) override;
    int writeLongRegisters(int startRef, const long regArr[], int refCnt) override;
    int readInputRegisters(int startRef, std::int16_t regArr[], int refCnt) override;
    int readCoils(int startRef, std::uint8_t bitArr[], int refCnt) override;
    int writeCoils(int startRef, const std::uint8_t bitArr[], int refCnt) override;
    int readInputDiscretes(int startRef, std::uint8_t bitArr[], int refCnt) override;
    int readFileRecord(int refType, int fileNo, int recordNo, std::int16_t regArr[],
                       int refCnt) override;
    int writeFileRecord(int refType, int fileNo, int recordNo, const std::int16_t regArr[],
                        int refCnt) override;
    int refusalException() override;
    int readExceptionStatus() override;
    int reportSlaveId(std::uint8_t buf[], int capacity) override;
    int reportRunIndicatorStatus() override;
    int readDeviceIdentification(int objId, std::uint8_t buf[], int capacity) override;

    // The value of the unit's point number `point` in engineering units (strings: 0), and
    // setting it, as values that move do: no access rules, refused (false) only when the
    // point's type cannot hold the value or it is a string. Nothing is allocated.
    [[nodiscard]] double pointValue(std::size_t point) const;
    [[nodiscard]] bool setPointValue(std::size_t point, double engineering);

    // The last value a master wrote into a point and when (Unix time in ns; 0: never).
    struct MasterWrite {
        double value = 0.0;
        std::int64_t unixNs = 0;
    };
    // Keeps a MasterWrite per point from now on (one array allocated here, before serving);
    // without it writes record nothing.
    void recordMasterWrites();
    // The record of the point, or null while none is kept.
    [[nodiscard]] const MasterWrite* masterWrite(std::size_t point) const {
        return masterWrites.empty() ? nullptr : &masterWrites[point];
    }
    // Every word of the unit's points back to the map's start values.
    void restoreStartValues();

    // The unit's values that move, or null (the default) when nothing moves. It must
    // outlive the table's serving.
    void setMotion(UnitMotion* unitMotion) { motion = unitMotion; }

    // Serves from external, a ModelStore's words kept as they are (an image's unit), and
    // gives the table's own store back. Not while a request is being served.
    void useStore(std::uint16_t* external);
    // Writes the map's start values into the store being served (a new image's unit).
    void writeStartValues();

    // The unit's words (ModelStore::WORD_COUNT), indexed by ModelMap::Slot::word.
    [[nodiscard]] const std::uint16_t* words() const { return store; }
    [[nodiscard]] std::uint16_t* words() { return store; }
    [[nodiscard]] const ModelMap& modelMap() const { return map; }

  private:
    template <typename T>
    int readSlots(ModelMap::Table table, int startRef, T out[], int count);
    template <typename T>
    int writeSlots(ModelMap::Table table, int startRef, const T in[], int count);
    // Before a read of the slots from first (up to end) whose address is at most
    // lastAddress: the due reactions, then the moving points among them.
    void refreshForRead(const ModelMap::Slot* first, const ModelMap::Slot* end, int lastAddress);
    // Before a write of count slots from first: the due reactions. True when the write
    // must be reported afterwards (wroteSlots) as of now.
    bool prepareWrite(const ModelMap::Slot* first, int count, MotionTime& now);
    // After count slots from first were written by a master: their points' records.
    void noteMasterWrites(const ModelMap::Slot* first, int count);

    const ModelMap& map;
    AccessLog log;
    // The exception of the last operation refused.
    int refusal = 2;  // illegal data address
    // The table's own store, null once useStore has given it back.
    std::uint16_t* ownStore;
    std::uint16_t* store;
    UnitMotion* motion = nullptr;
    // recordMasterWrites: by point; empty otherwise.
    std::vector<MasterWrite> masterWrites;
};
