#include "table/DiagnosticMbusDataTable.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

// One slave's image: 192 KiB. Each table maps its own from anonymous memory, which the
// kernel hands out zeroed and commits only page by page as it is first touched (many
// kernels back a first read with the shared zero page and commit only on write): the zero
// image costs nothing until a master uses it, and unmapping gives it all back.
static DiagnosticStore* mapStore() {
    void* mapping = mmap(nullptr, sizeof(DiagnosticStore), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    // Default-initialization: begins the store's lifetime without writing to it.
    return new (mapping) DiagnosticStore;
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
static constexpr int IDENTIFICATION_OBJECT_COUNT = 7;

struct IdentificationText {
    const char* logName;
    const char* value;
};

// The text objects 0..6 by object id; false for any other id.
static bool identificationText(const DeviceIdentity& identity, int objId,
                               IdentificationText* object) {
    const IdentificationText objects[IDENTIFICATION_OBJECT_COUNT] = {
        {"VendorName", identity.vendorName},
        {"ProductCode", PRODUCT_CODE},
        {"MajorMinorRevision", identity.revision},
        {"VendorUrl", identity.vendorUrl},
        {"ProductName", PRODUCT_NAME},
        {"ModelName", MODEL_NAME},
        {"UserApplicationName", identity.applicationName},
    };
    if (objId < 0 || objId >= IDENTIFICATION_OBJECT_COUNT) return false;
    *object = objects[objId];
    return true;
}

DiagnosticMbusDataTable::DiagnosticMbusDataTable(int slaveAddr, const DeviceIdentity& identity)
    : deviceIdentity(identity),
      log(slaveAddr),
      ownStore(mapStore()),
      store(ownStore),
      registers(store->registers),
      bits(store->bits) {}

DiagnosticMbusDataTable::~DiagnosticMbusDataTable() {
    if (ownStore != nullptr) munmap(ownStore, sizeof *ownStore);
}

void DiagnosticMbusDataTable::clear() {
    // The own store is anonymous memory: given back to the kernel, it reads as zeros again
    // and costs nothing. A shared image is zeroed in place, only where it is not zero, so
    // that pages that were never written stay uncommitted.
    if (ownStore != nullptr && madvise(ownStore, sizeof(DiagnosticStore), MADV_DONTNEED) == 0)
        return;
    // The tests are the point: a write would commit a page that reads as zeros anyway.
    for (std::int16_t& word : store->registers) {
        // cppcheck-suppress duplicateConditionalAssign
        if (word != 0) word = 0;
    }
    for (std::uint8_t& bit : store->bits) {
        // cppcheck-suppress duplicateConditionalAssign
        if (bit != 0) bit = 0;
    }
}

void DiagnosticMbusDataTable::useStore(DiagnosticStore* external) {
    if (ownStore != nullptr) {
        munmap(ownStore, sizeof *ownStore);
        ownStore = nullptr;
    }
    store = external;
    registers = external->registers;
    bits = external->bits;
}

// Every access is logged before it is checked, so a refused one shows up like a served one.
// Stdout is flushed by the polling loop after each cycle, not here: one buffered write per line.

int DiagnosticMbusDataTable::readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt) {
    log.range("readHoldingRegisters", startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(registers + (startRef - 1), refCnt, regArr);
    return 1;
}

int DiagnosticMbusDataTable::writeHoldingRegisters(int startRef, const std::int16_t regArr[],
                                                   int refCnt) {
    log.range("writeHoldingRegisters", startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(regArr, refCnt, registers + (startRef - 1));
    return 1;
}

int DiagnosticMbusDataTable::readInputRegisters(int startRef, std::int16_t regArr[], int refCnt) {
    log.range("readInputRegisters", startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(registers + (startRef - 1), refCnt, regArr);
    return 1;
}

int DiagnosticMbusDataTable::readCoils(int startRef, std::uint8_t bitArr[], int refCnt) {
    log.range("readCoils", startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(bits + (startRef - 1), refCnt, bitArr);
    return 1;
}

int DiagnosticMbusDataTable::writeCoils(int startRef, const std::uint8_t bitArr[], int refCnt) {
    log.range("writeCoils", startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(bitArr, refCnt, bits + (startRef - 1));
    return 1;
}

int DiagnosticMbusDataTable::readInputDiscretes(int startRef, std::uint8_t bitArr[], int refCnt) {
    log.range("readInputDiscretes", startRef, refCnt);
    if (!referencesInRange(startRef, refCnt)) return 0;
    std::copy_n(bits + (startRef - 1), refCnt, bitArr);
    return 1;
}

int DiagnosticMbusDataTable::readFileRecord(int refType, int fileNo, int recordNo,
                                            std::int16_t regArr[], int refCnt) {
    log.fileRange("readFileRecord", refType, fileNo, recordNo, refCnt);
    if (!fileRecordsValid(refType, fileNo, recordNo, refCnt)) return 0;
    std::copy_n(registers + recordNo, refCnt, regArr);
    return 1;
}

int DiagnosticMbusDataTable::writeFileRecord(int refType, int fileNo, int recordNo,
                                             const std::int16_t regArr[], int refCnt) {
    log.fileRange("writeFileRecord", refType, fileNo, recordNo, refCnt);
    if (!fileRecordsValid(refType, fileNo, recordNo, refCnt)) return 0;
    std::copy_n(regArr, refCnt, registers + recordNo);
    return 1;
}

int DiagnosticMbusDataTable::readExceptionStatus() {
    log.event("readExceptionStatus");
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
    log.event("reportRunIndicatorStatus");
    return RUN_INDICATOR_ON;
}

// Called with a null buffer to learn whether an object exists and how long it is (not
// logged), and with a buffer to fetch it (logged). The result is the value's full length.
int DiagnosticMbusDataTable::readDeviceIdentification(int objId, std::uint8_t buf[], int capacity) {
    if (objId == CUSTOM_OBJECT_ID) {
        if (buf != nullptr) {
            log.event("readDeviceIdentification", "CustomObject 128");
            // A fixed-size binary object: its text, then zeros up to its length.
            copyPadded(buf, std::min(capacity, CUSTOM_OBJECT_LENGTH), CUSTOM_OBJECT_TEXT);
        }
        return CUSTOM_OBJECT_LENGTH;
    }
    IdentificationText object{};
    if (!identificationText(deviceIdentity, objId, &object)) return 0;
    if (buf != nullptr) {
        log.event("readDeviceIdentification", object.logName);
        copyPadded(buf, capacity, object.value);
    }
    return static_cast<int>(std::strlen(object.value));
}
