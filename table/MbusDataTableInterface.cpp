/*
 * Default bodies for the interface's optional operations. Each data operation answers 0, "not
 * done", so the engine sends an exception reply for anything a table leaves unoverridden. Each
 * notification and reserved hook does nothing. readInputRegisters and readInputDiscretes get no
 * default here, because the header makes them pure.
 */
#include "table/MbusDataTableInterface.h"

MbusDataTableInterface::~MbusDataTableInterface() = default;

int MbusDataTableInterface::readHoldingRegisters(int, std::int16_t[], int) { return 0; }
int MbusDataTableInterface::writeHoldingRegisters(int, const std::int16_t[], int) { return 0; }
// A 0 from the long-register read sends the engine back to the 16-bit register path, so a table
// without 32-bit points loses nothing.
int MbusDataTableInterface::readLongRegisters(int, long[], int) { return 0; }
int MbusDataTableInterface::writeLongRegisters(int, const long[], int) { return 0; }
int MbusDataTableInterface::readCoils(int, std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::writeCoils(int, const std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::readFileRecord(int, int, int, std::int16_t[], int) { return 0; }
int MbusDataTableInterface::writeFileRecord(int, int, int, const std::int16_t[], int) { return 0; }
// Exception status cannot fail, so this 0 is sent as a status with all bits clear, not taken as a
// refusal.
int MbusDataTableInterface::readExceptionStatus() { return 0; }
int MbusDataTableInterface::reportSlaveId(std::uint8_t[], int) { return 0; }
int MbusDataTableInterface::reportRunIndicatorStatus() { return 0; }
// A 0 makes every identification object read as nonexistent, both for the null-buffer length query
// and for a fetch.
int MbusDataTableInterface::readDeviceIdentification(int, std::uint8_t[], int) { return 0; }
void MbusDataTableInterface::onMasterTimeout() {}
void MbusDataTableInterface::beginAccess() {}
void MbusDataTableInterface::endAccess() {}
void MbusDataTableInterface::reservedHook1() {}
void MbusDataTableInterface::reservedHook2() {}
void MbusDataTableInterface::reservedHook3() {}
// Illegal data address, as every refusal was before tables could name their own.
int MbusDataTableInterface::refusalException() { return 2; }
