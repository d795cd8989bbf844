#include "app/model/ModelTable.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "app/model/PointCodec.h"
#include "app/model/UnitMotion.h"
#include "engine/MbusProtocol.h"

namespace {

constexpr int REFERENCE_COUNT = 65536;
constexpr int IDENTIFICATION_OBJECT_COUNT = 6;
constexpr int RUN_INDICATOR_ON = 1;
constexpr int EXCEPTION_STATUS = 0;

// The identification objects as the diagnostic table's log names them.
constexpr const char* IDENTIFICATION_LOG_NAMES[IDENTIFICATION_OBJECT_COUNT] = {
    "VendorName", "ProductCode", "MajorMinorRevision", "VendorUrl", "ProductName", "ModelName"};

// References startRef .. startRef + count - 1 must lie in 1..65536, summed wide.
bool referencesInRange(int startRef, int count) {
    return startRef >= 1 && count >= 1 && std::int64_t{startRef} + count - 1 <= REFERENCE_COUNT;
}

// Zeroed by the kernel and committed only as pages are touched: a unit costs the pages
// that hold its points.
std::uint16_t* mapStore() {
    void* mapping = mmap(nullptr, ModelStore::SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint16_t*>(mapping);
}

}  // namespace

ModelTable::ModelTable(const ModelMap& modelMap, int slaveAddress)
    : map(modelMap), log(slaveAddress), ownStore(mapStore()), store(ownStore) {
    writeStartValues();
}

ModelTable::~ModelTable() {
    if (ownStore != nullptr) munmap(ownStore, ModelStore::SIZE);
}

void ModelTable::useStore(std::uint16_t* external) {
    if (ownStore != nullptr) {
        munmap(ownStore, ModelStore::SIZE);
        ownStore = nullptr;
    }
    store = external;
}

void ModelTable::writeStartValues() {
    for (const ModelMap::StartValue& start : map.startValues()) store[start.word] = start.value;
}

void ModelTable::restoreStartValues() {
    for (const ModelMap::Table table : {ModelMap::COILS, ModelMap::DISCRETE_INPUTS,
                                        ModelMap::INPUT_REGISTERS, ModelMap::HOLDING_REGISTERS}) {
        for (const ModelMap::Slot& slot : map.slots(table)) {
            store[slot.word] = 0;
            if ((slot.flags & ModelMap::LONG) != 0) store[ModelStore::lowHalf(slot.word)] = 0;
        }
    }
    writeStartValues();
}

void ModelTable::recordMasterWrites() { masterWrites.assign(map.unit().points.size(), {}); }

void ModelTable::noteMasterWrites(const ModelMap::Slot* first, int count) {
    const std::int64_t unixNs = MotionTime::now().unixTime;
    for (int i = 0; i < count; ++i) {
        const ModelMap::Slot& slot = first[i];
        // The bits of a register of BIT points follow its first point.
        const std::span<const ModelMap::BitPoint> bits = map.bitsAt(slot.word);
        if (bits.empty()) {
            masterWrites[slot.point] = {pointValue(slot.point), unixNs};
            continue;
        }
        for (const ModelMap::BitPoint& bit : bits)
            masterWrites[bit.point] = {pointValue(bit.point), unixNs};
    }
}

// A long register's two halves are not side by side in the store: the codec gets a copy.
double ModelTable::pointValue(std::size_t point) const {
    const ModelPoint& model = map.unit().points[point];
    const std::uint32_t word = map.wordOf(point);
    if (!model.longRegister) return PointCodec::decodeStored(model, store + word);
    const std::uint16_t halves[2] = {store[word], store[ModelStore::lowHalf(word)]};
    return PointCodec::decodeStored(model, halves);
}

bool ModelTable::setPointValue(std::size_t point, double engineering) {
    const ModelPoint& model = map.unit().points[point];
    const std::uint32_t word = map.wordOf(point);
    if (!model.longRegister) return PointCodec::encodeStored(model, engineering, store + word);
    std::uint16_t halves[2];
    if (!PointCodec::encodeStored(model, engineering, halves)) return false;
    store[word] = halves[0];
    store[ModelStore::lowHalf(word)] = halves[1];
    return true;
}

void ModelTable::refreshForRead(const ModelMap::Slot* first, const ModelMap::Slot* end,
                                int lastAddress) {
    int count = 0;
    bool moving = false;
    for (; first + count != end && first[count].address <= lastAddress; ++count)
        moving = moving || motion->slotMoves(first[count].point);
    if (!moving && !motion->nextDue()) return;
    const MotionTime now = MotionTime::now();
    motion->applyDue(now, *this);
    if (moving) motion->refreshSlots(first, count, now, *this);
}

bool ModelTable::prepareWrite(const ModelMap::Slot* first, int count, MotionTime& now) {
    bool reacts = false;
    for (int i = 0; i < count && !reacts; ++i) reacts = motion->slotReacts(first[i].point);
    if (!reacts && !motion->nextDue()) return false;
    now = MotionTime::now();
    motion->applyDue(now, *this);
    return reacts;
}

template <typename T>
int ModelTable::readSlots(ModelMap::Table table, int startRef, T out[], int count) {
    if (!referencesInRange(startRef, count)) return 0;
    const UnitModel& unit = map.unit();
    const std::vector<ModelMap::Slot>& slots = map.slots(table);
    const ModelMap::Slot* slot = map.firstAtOrAfter(table, startRef - 1);
    const ModelMap::Slot* end = slots.data() + slots.size();
    if (motion != nullptr) refreshForRead(slot, end, startRef - 2 + count);
    // Addresses are unique and sorted: when the last of count slots from here is the
    // range's last address, every address has its slot, and only the ends can split.
    if (end - slot >= count && slot[count - 1].address == startRef - 2 + count) {
        const bool split =
            slot[0].offset != 0 || slot[count - 1].offset + 1 != slot[count - 1].span;
        if (split && unit.splits == SplitPolicy::REFUSE) return 0;
        for (int i = 0; i < count; ++i) {
            if ((slot[i].flags & ModelMap::LONG) != 0) return 0;  // only as a 32-bit register
            out[i] = static_cast<T>(store[slot[i].word]);
        }
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        if (slot == end || slot->address != startRef - 1 + i) {
            if (unit.gaps == GapPolicy::EXCEPTION) return 0;
            out[i] = 0;
            continue;
        }
        if ((slot->flags & ModelMap::LONG) != 0) return 0;  // only as a 32-bit register
        if (unit.splits == SplitPolicy::REFUSE &&
            ((i == 0 && slot->offset != 0) || (i == count - 1 && slot->offset + 1 != slot->span))) {
            return 0;
        }
        out[i] = static_cast<T>(store[slot->word]);
        ++slot;
    }
    return 1;
}

template <typename T>
int ModelTable::writeSlots(ModelMap::Table table, int startRef, const T in[], int count) {
    const ModelMap::Slot* first = map.fullRange(table, startRef - 1, count, ModelMap::WRITABLE);
    if (first == nullptr) return 0;
    for (int i = 0; i < count; ++i) {
        if ((first[i].flags & ModelMap::LONG) != 0) return 0;
    }
    MotionTime now;
    const bool report = motion != nullptr && prepareWrite(first, count, now);
    for (int i = 0; i < count; ++i) store[first[i].word] = static_cast<std::uint16_t>(in[i]);
    if (report) motion->wroteSlots(first, count, now, *this);
    if (!masterWrites.empty()) noteMasterWrites(first, count);
    return 1;
}

// Like the diagnostic table, every access is logged before it is judged, so a refused one
// shows up like a served one; the exception is readLongRegisters, offered every short
// register read, which is logged only when it serves one.

int ModelTable::readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt) {
    log.range("readHoldingRegisters", startRef, refCnt);
    refusal = MBUS_ILLEGAL_DATA_ADDRESS;
    return readSlots(ModelMap::HOLDING_REGISTERS, startRef, regArr, refCnt);
}

int ModelTable::writeHoldingRegisters(int startRef, const std::int16_t regArr[], int refCnt) {
    log.range("writeHoldingRegisters", startRef, refCnt);
    refusal = map.unit().writeException;
    return writeSlots(ModelMap::HOLDING_REGISTERS, startRef, regArr, refCnt);
}

int ModelTable::readInputRegisters(int startRef, std::int16_t regArr[], int refCnt) {
    log.range("readInputRegisters", startRef, refCnt);
    refusal = MBUS_ILLEGAL_DATA_ADDRESS;
    return readSlots(ModelMap::INPUT_REGISTERS, startRef, regArr, refCnt);
}

int ModelTable::readCoils(int startRef, std::uint8_t bitArr[], int refCnt) {
    log.range("readCoils", startRef, refCnt);
    refusal = MBUS_ILLEGAL_DATA_ADDRESS;
    return readSlots(ModelMap::COILS, startRef, bitArr, refCnt);
}

int ModelTable::writeCoils(int startRef, const std::uint8_t bitArr[], int refCnt) {
    log.range("writeCoils", startRef, refCnt);
    refusal = map.unit().writeException;
    return writeSlots(ModelMap::COILS, startRef, bitArr, refCnt);
}

int ModelTable::readInputDiscretes(int startRef, std::uint8_t bitArr[], int refCnt) {
    log.range("readInputDiscretes", startRef, refCnt);
    refusal = MBUS_ILLEGAL_DATA_ADDRESS;
    return readSlots(ModelMap::DISCRETE_INPUTS, startRef, bitArr, refCnt);
}

// The same operation serves 32-bit reads of holding and of input registers: the request's
// function code says which table is meant (without a request, tests, whichever has one).
int ModelTable::readLongRegisters(int startRef, long regArr[], int refCnt) {
    if (!map.hasLongRegisters()) return 0;
    const int function = requestContext != nullptr ? requestContext->functionCode : 0;
    const ModelMap::Slot* first = nullptr;
    if (function != MBUS_READ_INPUT_REGISTERS)
        first = map.fullRange(ModelMap::HOLDING_REGISTERS, startRef - 1, refCnt, ModelMap::LONG);
    if (first == nullptr && function != MBUS_READ_HOLDING_REGISTERS)
        first = map.fullRange(ModelMap::INPUT_REGISTERS, startRef - 1, refCnt, ModelMap::LONG);
    if (first == nullptr) return 0;
    log.range("readLongRegisters", startRef, refCnt);
    if (motion != nullptr) refreshForRead(first, first + refCnt, first[refCnt - 1].address);
    for (int i = 0; i < refCnt; ++i) {
        const std::uint32_t word = first[i].word;
        const std::uint32_t value =
            std::uint32_t{store[word]} << 16 | store[ModelStore::lowHalf(word)];
        regArr[i] = static_cast<std::int32_t>(value);
    }
    return 1;
}

int ModelTable::writeLongRegisters(int startRef, const long regArr[], int refCnt) {
    log.range("writeLongRegisters", startRef, refCnt);
    refusal = map.unit().writeException;
    const ModelMap::Slot* first =
        map.fullRange(ModelMap::HOLDING_REGISTERS, startRef - 1, refCnt,
                      static_cast<std::uint8_t>(ModelMap::LONG | ModelMap::WRITABLE));
    if (first == nullptr) return 0;
    MotionTime now;
    const bool report = motion != nullptr && prepareWrite(first, refCnt, now);
    for (int i = 0; i < refCnt; ++i) {
        const auto value = static_cast<std::uint32_t>(regArr[i]);
        store[first[i].word] = static_cast<std::uint16_t>(value >> 16);
        store[ModelStore::lowHalf(first[i].word)] = static_cast<std::uint16_t>(value);
    }
    if (report) motion->wroteSlots(first, refCnt, now, *this);
    if (!masterWrites.empty()) noteMasterWrites(first, refCnt);
    return 1;
}

// A model has no files; the access is still logged as the diagnostic table logs it.
int ModelTable::readFileRecord(int refType, int fileNo, int recordNo, std::int16_t[], int refCnt) {
    log.fileRange("readFileRecord", refType, fileNo, recordNo, refCnt);
    return 0;
}

int ModelTable::writeFileRecord(int refType, int fileNo, int recordNo, const std::int16_t[],
                                int refCnt) {
    log.fileRange("writeFileRecord", refType, fileNo, recordNo, refCnt);
    return 0;
}

int ModelTable::refusalException() { return refusal; }

int ModelTable::readExceptionStatus() {
    log.event("readExceptionStatus");
    return EXCEPTION_STATUS;
}

// The unit's FC 17 text; none makes the engine answer slave device failure. Not logged:
// the run indicator query that follows it is.
int ModelTable::reportSlaveId(std::uint8_t buf[], int capacity) {
    const std::string& text = map.unit().slaveIdText;
    const std::size_t length =
        std::min(text.size(), static_cast<std::size_t>(std::max(capacity, 0)));
    std::memcpy(buf, text.data(), length);
    return static_cast<int>(length);
}

int ModelTable::reportRunIndicatorStatus() {
    log.event("reportRunIndicatorStatus");
    return RUN_INDICATOR_ON;
}

// Objects 0..5 that the unit names; with a null buffer only whether one exists (not
// logged). The result is the value's full length; at most capacity bytes are copied.
int ModelTable::readDeviceIdentification(int objId, std::uint8_t buf[], int capacity) {
    if (objId < 0 || objId >= IDENTIFICATION_OBJECT_COUNT) return 0;
    const std::string& value = map.unit().identification[static_cast<std::size_t>(objId)];
    if (value.empty()) return 0;
    if (buf != nullptr) {
        log.event("readDeviceIdentification", IDENTIFICATION_LOG_NAMES[objId]);
        std::memcpy(buf, value.data(),
                    std::min(value.size(), static_cast<std::size_t>(std::max(capacity, 0))));
    }
    return static_cast<int>(value.size());
}
