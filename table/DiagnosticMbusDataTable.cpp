#include "table/DiagnosticMbusDataTable.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "app/ProgramInfo.h"
#include "engine/MbusSlaveServer.h"

// One slave's image: 192 KiB, a whole number of pages (even of 64 KiB pages), so each
// store starts on a page boundary and can be handed back to the kernel on its own.
struct DiagnosticStore {
    std::int16_t registers[DiagnosticMbusDataTable::REFERENCE_COUNT];
    std::uint8_t bits[DiagnosticMbusDataTable::REFERENCE_COUNT];
};
static_assert(sizeof(DiagnosticStore) % 65536 == 0);

// Stores are cut from large private anonymous mappings. The kernel hands those out
// zeroed and commits a page only when it is first touched (many kernels back a first read
// with the shared zero page and commit only on write), so the zero image costs nothing
// until used. One mapping serves all 256 tables of
// the application: start-up makes one system call instead of 256.
static constexpr std::size_t STORES_PER_MAPPING = 256;

// Constant-initialized and without a destructor, so tables can be created and destroyed
// from static initializers and destructors in any order.
struct DiagnosticStorePool {
    DiagnosticStore* next = nullptr;  // first never-used store of the current mapping
    DiagnosticStore* end = nullptr;
    // Stores of destroyed tables, linked through their first bytes.
    DiagnosticStore* recycled = nullptr;
};
static DiagnosticStorePool storePool;
static constexpr std::size_t RECYCLE_LINK_SIZE = sizeof(DiagnosticStore*);

static DiagnosticStore* acquireStore() {
    if (storePool.recycled != nullptr) {
        DiagnosticStore* store = storePool.recycled;
        std::memcpy(&storePool.recycled, store->registers, RECYCLE_LINK_SIZE);
        std::memset(store->registers, 0, RECYCLE_LINK_SIZE);
        return store;
    }
    if (storePool.next == storePool.end) {
        void* mapping =
            mmap(nullptr, STORES_PER_MAPPING * sizeof(DiagnosticStore), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED) throw std::bad_alloc();
        storePool.next = static_cast<DiagnosticStore*>(mapping);
        storePool.end = storePool.next + STORES_PER_MAPPING;
    }
    // Default-initialization: begins the store's lifetime without writing to it.
    return new (storePool.next++) DiagnosticStore;
}

static void releaseStore(DiagnosticStore* store) {
    // Drops the pages; the kernel hands them out zeroed again on the next touch.
    if (madvise(store, sizeof *store, MADV_DONTNEED) != 0) std::memset(store, 0, sizeof *store);
    std::memcpy(store->registers, &storePool.recycled, RECYCLE_LINK_SIZE);
    storePool.recycled = store;
}

// References startRef .. startRef + count - 1 must lie in 1..65536. Summed wide, so that
// no argument can overflow past the check.
static bool referencesInRange(int startRef, int count) {
    return startRef >= 1 && count >= 0 &&
           std::int64_t{startRef} + count - 1 <= DiagnosticMbusDataTable::REFERENCE_COUNT;
}

// Reference type 6, file 3 or 4, records recordNo .. recordNo + count - 1 in 0..65535.
static bool fileRecordsValid(int refType, int fileNo, int recordNo, int count) {
    if (refType != DiagnosticMbusDataTable::FILE_REFERENCE_TYPE) return false;
    if (fileNo < DiagnosticMbusDataTable::FIRST_FILE_NUMBER ||
        fileNo > DiagnosticMbusDataTable::LAST_FILE_NUMBER)
        return false;
    return recordNo >= 0 && count >= 0 &&
           std::int64_t{recordNo} + count <= DiagnosticMbusDataTable::REFERENCE_COUNT;
}

// Copies text into fillLen bytes of buf and pads the rest with zeros; no terminating zero
// when the text fills them all. Nothing is written for a fillLen of 0 or less.
static void copyPadded(std::uint8_t buf[], int fillLen, const char* text) {
    if (fillLen <= 0) return;
    const std::size_t size = static_cast<std::size_t>(fillLen);
    const std::size_t textLen = std::min(std::strlen(text), size);
    std::memcpy(buf, text, textLen);
    std::memset(buf + textLen, 0, size - textLen);
}

static constexpr const char* PRODUCT_CODE = "QX-7A21";
static constexpr const char* PRODUCT_NAME = "Vantrel";
static constexpr const char* MODEL_NAME = "Plexoran";
static constexpr const char* CUSTOM_OBJECT_TEXT = "Custom data 123";

struct IdentificationText {
    const char* logName;
    const char* value;
};

// The text objects 0..6, indexed by object id; null for any other id.
static const IdentificationText* identificationText(int objId) {
    static const IdentificationText objects[] = {
        {"VendorName", MAKER_NAME},
        {"ProductCode", PRODUCT_CODE},
        {"MajorMinorRevision", getLibraryVersion()},
        {"VendorUrl", MAKER_URL},
        {"ProductName", PRODUCT_NAME},
        {"ModelName", MODEL_NAME},
        {"UserApplicationName", PROGRAM_NAME},
    };
    if (objId < 0 || objId >= static_cast<int>(std::size(objects))) return nullptr;
    return &objects[objId];
}

DiagnosticMbusDataTable::DiagnosticMbusDataTable(int slaveAddr)
    : slaveAddress(slaveAddr),
      store(acquireStore()),
      registers(store->registers),
      bits(store->bits) {}

DiagnosticMbusDataTable::~DiagnosticMbusDataTable() { releaseStore(store); }

// Every access is logged before it is checked, so a refused one shows up like a served one.
// Stdout is flushed by the polling loop after each cycle, not here: one buffered write per line.

int DiagnosticMbusDataTable::readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt) {
    std::printf("\rSlave %3d: readHoldingRegisters from %d, %d references\n", slaveAddress,
                startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(registers + (startRef - 1), refCnt, regArr);
    return 1;
}

int DiagnosticMbusDataTable::writeHoldingRegisters(int startRef, const std::int16_t regArr[],
                                                   int refCnt) {
    std::printf("\rSlave %3d: writeHoldingRegisters from %d, %d references\n", slaveAddress,
                startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(regArr, refCnt, registers + (startRef - 1));
    return 1;
}

int DiagnosticMbusDataTable::readInputRegisters(int startRef, std::int16_t regArr[], int refCnt) {
    std::printf("\rSlave %3d: readInputRegisters from %d, %d references\n", slaveAddress, startRef,
                refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(registers + (startRef - 1), refCnt, regArr);
    return 1;
}

int DiagnosticMbusDataTable::readCoils(int startRef, std::uint8_t bitArr[], int refCnt) {
    std::printf("\rSlave %3d: readCoils from %d, %d references\n", slaveAddress, startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(bits + (startRef - 1), refCnt, bitArr);
    return 1;
}

int DiagnosticMbusDataTable::writeCoils(int startRef, const std::uint8_t bitArr[], int refCnt) {
    std::printf("\rSlave %3d: writeCoils from %d, %d references\n", slaveAddress, startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(bitArr, refCnt, bits + (startRef - 1));
    return 1;
}

int DiagnosticMbusDataTable::readInputDiscretes(int startRef, std::uint8_t bitArr[], int refCnt) {
    std::printf("\rSlave %3d: readInputDiscretes from %d, %d references\n", slaveAddress, startRef,
                refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(bits + (startRef - 1), refCnt, bitArr);
    return 1;
}

int DiagnosticMbusDataTable::readFileRecord(int refType, int fileNo, int recordNo,
                                            std::int16_t regArr[], int refCnt) {
    std::printf("\rSlave %3d: readFileRecord type %d, file %d from %d, %d references\n",
                slaveAddress, refType, fileNo, recordNo, refCnt);
    if (!fileRecordsValid(refType, fileNo, recordNo, refCnt)) return 0;
    std::copy_n(registers + recordNo, refCnt, regArr);
    return 1;
}

int DiagnosticMbusDataTable::writeFileRecord(int refType, int fileNo, int recordNo,
                                             const std::int16_t regArr[], int refCnt) {
    std::printf("\rSlave %3d: writeFileRecord type %d, file %d from %d, %d references\n",
                slaveAddress, refType, fileNo, recordNo, refCnt);
    if (!fileRecordsValid(refType, fileNo, recordNo, refCnt)) return 0;
    std::copy_n(regArr, refCnt, registers + recordNo);
    return 1;
}

int DiagnosticMbusDataTable::readExceptionStatus() {
    std::printf("\rSlave %3d: readExceptionStatus\n", slaveAddress);
    return EXCEPTION_STATUS;
}

// Not logged: the run indicator query that follows it is.
int DiagnosticMbusDataTable::reportSlaveId(std::uint8_t buf[], int capacity) {
    copyPadded(buf, capacity, PRODUCT_NAME);
    // The number of identification bytes actually written, never more than capacity.
    const int textLen = static_cast<int>(std::strlen(PRODUCT_NAME));
    return std::clamp(capacity, 0, textLen);
}

int DiagnosticMbusDataTable::reportRunIndicatorStatus() {
    std::printf("\rSlave %3d: reportRunIndicatorStatus\n", slaveAddress);
    return RUN_INDICATOR_ON;
}

// Called with a null buffer to learn whether an object exists and how long it is (not
// logged), and with a buffer to fetch it (logged). The result is the value's full length.
int DiagnosticMbusDataTable::readDeviceIdentification(int objId, std::uint8_t buf[], int capacity) {
    if (objId == CUSTOM_OBJECT_ID) {
        if (buf != nullptr) {
            std::printf("\rSlave %3d: readDeviceIdentification CustomObject 128\n", slaveAddress);
            // A fixed-size binary object: its text, then zeros up to its length.
            copyPadded(buf, std::min(capacity, CUSTOM_OBJECT_LENGTH), CUSTOM_OBJECT_TEXT);
        }
        return CUSTOM_OBJECT_LENGTH;
    }
    const IdentificationText* object = identificationText(objId);
    if (object == nullptr) return 0;
    if (buf != nullptr) {
        std::printf("\rSlave %3d: readDeviceIdentification %s\n", slaveAddress, object->logName);
        copyPadded(buf, capacity, object->value);
    }
    return static_cast<int>(std::strlen(object->value));
}
