"""A device for the clone tests that is no kelvro: pymodbus's TCP server on 127.0.0.1 at the
port given, unit ids all answered alike. Its map: coils 0-9, discrete inputs 100-103, input
registers 0-4 and holding registers 100-119 and 200, with values that tell them apart;
everything else answers exception 02. Identification objects 0-2 and 3 (vendor URL).

    python3 pymodbus_device.py PORT
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext, ModbusSparseDataBlock)
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server import StartTcpServer

COILS = {address: address % 2 for address in range(10)}
DISCRETE_INPUTS = {100: 1, 101: 0, 102: 1, 103: 1}
INPUT_REGISTERS = {address: 1000 + address for address in range(5)}
HOLDING_REGISTERS = {**{address: 7 * address for address in range(100, 120)}, 200: 0xBEEF}


def main():
    logging.disable(logging.CRITICAL)
    store = ModbusSlaveContext(
        co=ModbusSparseDataBlock(COILS), di=ModbusSparseDataBlock(DISCRETE_INPUTS),
        ir=ModbusSequentialDataBlock(0, [INPUT_REGISTERS[a] for a in range(5)]),
        hr=ModbusSparseDataBlock(HOLDING_REGISTERS), zero_mode=True)
    identity = ModbusDeviceIdentification(info_name={
        "VendorName": "Pymodbus", "ProductCode": "PM", "MajorMinorRevision": "3.0.0",
        "VendorUrl": "https://pymodbus.example"})
    StartTcpServer(context=ModbusServerContext(slaves=store, single=True), identity=identity,
                   address=("127.0.0.1", int(sys.argv[1])))


if __name__ == "__main__":
    main()
