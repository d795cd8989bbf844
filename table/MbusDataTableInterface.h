#pragma once
// The contract through which the slave engine reaches the application's data.
// The engine owns the wire format; a table only supplies and accepts values in the
// plain layouts below and answers non-zero for "done", 0 for "not done" (which the
// engine turns into an exception reply). The application owns the tables; servers
// hold non-owning pointers to them. All calls come from the service thread.
//
// Layouts: start references are the PDU address + 1 (1..65536); file and record
// numbers are passed as sent. Bit arrays hold one byte per bit (non-zero is ON on
// reads; exactly 0 or 1 on writes). Register arrays hold 16-bit values in host order;
// long register arrays one 32-bit register value per element, sign-extended.
//
// The whole surface stays even where the diagnostic table leaves an operation at its
// default: the long-register pair, the reserved hooks, requestContext and onMasterTimeout
// are part of the contract that tables written against this interface rely on. A table of
// typed points (a device model) is what the long-register pair exists for: it can answer a
// 32-bit value in one call instead of two halves.

#include <cstdint>

#include "table/RequestContext.h"

class MbusDataTableInterface {
  public:
    MbusDataTableInterface() = default;
    MbusDataTableInterface(const MbusDataTableInterface&) = delete;
    MbusDataTableInterface& operator=(const MbusDataTableInterface&) = delete;
    virtual ~MbusDataTableInterface();

    virtual int readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt);
    virtual int writeHoldingRegisters(int startRef, const std::int16_t regArr[], int refCnt);
    // Offered every register read of 1..62 registers first; 0 means "not a 32-bit range",
    // and the engine then serves the read as ordinary 16-bit registers.
    virtual int readLongRegisters(int startRef, long regArr[], int refCnt);
    virtual int writeLongRegisters(int startRef, const long regArr[], int refCnt);
    virtual int readInputRegisters(int startRef, std::int16_t regArr[], int refCnt) = 0;
    virtual int readCoils(int startRef, std::uint8_t bitArr[], int refCnt);
    virtual int writeCoils(int startRef, const std::uint8_t bitArr[], int refCnt);
    virtual int readInputDiscretes(int startRef, std::uint8_t bitArr[], int refCnt) = 0;
    // One call per sub-request; the table validates reference type, file and record range.
    virtual int readFileRecord(int refType, int fileNo, int recordNo, std::int16_t regArr[],
                               int refCnt);
    virtual int writeFileRecord(int refType, int fileNo, int recordNo, const std::int16_t regArr[],
                                int refCnt);
    // The low 8 bits are sent; this cannot fail.
    virtual int readExceptionStatus();
    // Bytes written into buf (at most capacity); only 1..249 is sent.
    virtual int reportSlaveId(std::uint8_t buf[], int capacity);
    virtual int reportRunIndicatorStatus();
    // Length of the object's value, or <= 0 when it does not exist. With a null buffer
    // and capacity 0 it only reports whether the object exists and writes nothing.
    virtual int readDeviceIdentification(int objId, std::uint8_t buf[], int capacity);
    // The master has not addressed this slave for the master-activity time-out. The
    // diagnostic table ignores it; a device table may fall back to safe values, as a real
    // device does when its master goes silent.
    virtual void onMasterTimeout();
    // Bracket every data access of a request, also one that is then refused.
    virtual void beginAccess();
    virtual void endAccess();
    // Overridable no-operation slots; nothing calls them. They keep the vtable layout of
    // tables built against this interface when an operation is added here.
    virtual void reservedHook1();
    virtual void reservedHook2();
    virtual void reservedHook3();
    // Asked after a data operation answered 0, outside its bracket: the exception code
    // (1-255) the engine sends for it. The default, 2 (illegal data address), is what
    // every refusal gets; a device may answer a refused write with another code.
    virtual int refusalException();

    // Written by the engine before every data access; the record inside the server
    // this table is mapped to. Null until the first request for this table.
    const RequestContext* requestContext = nullptr;
};
