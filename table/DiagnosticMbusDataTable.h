#pragma once
// The simulator's data table: one slave's registers and bits, zero at start and kept
// until the process ends, with one line on standard output per access so that the user
// can watch the master's traffic. Holding and input registers are one store, and files 3
// and 4 are that same store (record n is register index n); coils and input discretes
// are one store. The application owns one table per slave address; servers call it
// from the service thread only.
//
// The application keeps 256 of these, 48 MiB of zeros in all, so each store lives in
// anonymous memory that the kernel hands out zeroed and commits page by page when first
// touched: creating a table touches none of it, and resident memory grows only with the
// addresses that masters actually use. Accesses allocate nothing. With an image file the
// application hands each table a unit of the file's shared mapping instead (useStore).
//
// The identification texts that name the device come from the application (identity).

#include <cstdint>

#include "table/AccessLog.h"
#include "table/DeviceIdentity.h"
#include "table/DiagnosticStore.h"
#include "table/MbusDataTableInterface.h"

class DiagnosticMbusDataTable : public MbusDataTableInterface {
  public:
    // References 1..65536 of each store; file records 0..65535.
    static constexpr int REFERENCE_COUNT = DiagnosticStore::REFERENCE_COUNT;
    // The only reference type of the file record functions.
    static constexpr int FILE_REFERENCE_TYPE = 6;
    static constexpr int FIRST_FILE_NUMBER = 3;
    static constexpr int LAST_FILE_NUMBER = 4;
    // 0x55: alternating status bits, easy to recognise on the wire.
    static constexpr int EXCEPTION_STATUS = 85;
    static constexpr int RUN_INDICATOR_ON = 1;
    static constexpr int CUSTOM_OBJECT_ID = 128;
    static constexpr int CUSTOM_OBJECT_LENGTH = 100;

    // The texts identity points to must outlive the table; the default names nothing.
    explicit DiagnosticMbusDataTable(int slaveAddress, const DeviceIdentity& identity = {});
    DiagnosticMbusDataTable(const DiagnosticMbusDataTable&) = delete;
    DiagnosticMbusDataTable& operator=(const DiagnosticMbusDataTable&) = delete;
    ~DiagnosticMbusDataTable() override;

    int readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt) override;
    int writeHoldingRegisters(int startRef, const std::int16_t regArr[], int refCnt) override;
    int readInputRegisters(int startRef, std::int16_t regArr[], int refCnt) override;
    int readCoils(int startRef, std::uint8_t bitArr[], int refCnt) override;
    int writeCoils(int startRef, const std::uint8_t bitArr[], int refCnt) override;
    int readInputDiscretes(int startRef, std::uint8_t bitArr[], int refCnt) override;
    int readFileRecord(int refType, int fileNo, int recordNo, std::int16_t regArr[],
                       int refCnt) override;
    int writeFileRecord(int refType, int fileNo, int recordNo, const std::int16_t regArr[],
                        int refCnt) override;
    int readExceptionStatus() override;
    int reportSlaveId(std::uint8_t buf[], int capacity) override;
    int reportRunIndicatorStatus() override;
    int readDeviceIdentification(int objId, std::uint8_t buf[], int capacity) override;

    // Serves from external from now on (a unit of a shared image file), which must outlive
    // the table; the table's own store is given back. Not while a request is being served.
    void useStore(DiagnosticStore* external);
    // Every register and bit back to zero, as at start. Not while a request is being served.
    void clear();
    // The store being served, for seeding values before serving starts.
    [[nodiscard]] DiagnosticStore& getStore() { return *store; }

  private:
    DeviceIdentity deviceIdentity;
    AccessLog log;
    // The table's own anonymous store, null once useStore has given it back.
    DiagnosticStore* ownStore;
    DiagnosticStore* store;
    // Views into store: index i holds reference i + 1 (and file record i).
    std::int16_t* registers;
    std::uint8_t* bits;
};
