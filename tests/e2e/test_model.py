"""Device models (--model, --check-model) end to end: every type and byte order against
bytes computed here with struct, read by raw frames and by real masters (pymodbus, mbpoll);
the access rules, gaps, split reads, aliased tables and unit ids of a device; 32-bit long
registers; identification (FC 43/14, FC 17); points from CSV; and models refused at
start-up with one line naming the file, line and column."""
import re
import shutil
import struct
import subprocess
from dataclasses import dataclass, field
from decimal import ROUND_HALF_UP, Decimal

import pytest

from simulator import (LISTENING, SHUTDOWN, IpMaster, Simulator, free_port, is_closed_by_peer,
                       start_ip)

# --- Types and byte orders ----------------------------------------------------------------

LETTERS = "ABCDEFGH"
PACKING = {"u16": ">H", "i16": ">h", "u32": ">I", "i32": ">i", "u64": ">Q", "i64": ">q",
           "f32": ">f", "f64": ">d"}
# Values whose bytes all differ, so that any misplaced byte shows.
U64 = 0x0102030405060780  # exact as a double, as the model's numbers are read
F32 = repr(struct.unpack(">f", bytes.fromhex("41424344"))[0])
F64 = repr(struct.unpack(">d", bytes.fromhex("4041424344454647"))[0])


@dataclass(frozen=True)
class Point:
    unit: int
    type: str
    value: str
    order: str = None  # as the model gives it; None: the device's default applies
    sent: str = None  # the order the bytes must have on the wire, when not `order`
    table: str = "holding_registers"
    keys: dict = field(default_factory=dict)  # further point keys (scale, offset, registers)

    @property
    def id(self):
        return f"u{self.unit}-{self.type}-{self.order or 'default'}-{self.value}-" + \
            ",".join(f"{k}={v}" for k, v in self.keys.items())


def raw_value(point):
    """The raw number for the point's engineering value: (value - offset) / scale, rounded
    half away from zero for integers (Decimal, not the double arithmetic of the program)."""
    scale = point.keys.get("scale", "1")
    offset = point.keys.get("offset", "0")
    if point.type.startswith("f"):
        return (float(point.value) - float(offset)) / float(scale)
    raw = (Decimal(point.value) - Decimal(offset)) / Decimal(scale)
    return int(raw.to_integral_value(rounding=ROUND_HALF_UP))


def wire_bytes(point):
    """The bytes of the point's registers on the wire: packed big-endian, then placed as
    the letters of its order say (A the most significant byte)."""
    order = point.sent or point.order
    if point.type == "string":
        text = point.value.encode().ljust(2 * int(point.keys["registers"]), b"\0")
        if order == "BA":
            text = b"".join(text[i:i + 2][::-1] for i in range(0, len(text), 2))
        return text
    packed = struct.pack(PACKING[point.type], raw_value(point))
    order = order or LETTERS[:len(packed)]
    assert sorted(order) == list(LETTERS[:len(packed)])
    return bytes(packed[LETTERS.index(letter)] for letter in order)


TYPED = [
    Point(1, "u16", "4660", "AB"),
    Point(1, "u16", "4660", "BA"),
    Point(1, "i16", "-2", "AB"),
    Point(1, "i16", "-300", "BA"),
    *(Point(1, "u32", "305419896", order) for order in ("ABCD", "CDAB", "BADC", "DCBA")),
    *(Point(1, "i32", "-305419896", order) for order in ("ABCD", "CDAB", "BADC", "DCBA")),
    *(Point(1, "f32", F32, order) for order in ("ABCD", "CDAB", "BADC", "DCBA")),
    Point(1, "f32", "3.14159", "CDAB"),  # not a float: the nearest one is sent
    *(Point(1, "u64", str(U64), order)
      for order in ("ABCDEFGH", "GHEFCDAB", "BADCFEHG", "HGFEDCBA", "EFGHABCD", "DCBAHGFE")),
    *(Point(1, "i64", str(-U64), order) for order in ("ABCDEFGH", "GHEFCDAB", "HGFEDCBA")),
    *(Point(1, "f64", F64, order) for order in ("ABCDEFGH", "HGFEDCBA", "BADCFEHG")),
    Point(1, "f64", "-0.1", "GHEFCDAB"),
    # Scale and offset: engineering = raw * scale + offset, rounded half away from zero.
    Point(1, "u16", "10.25", keys={"scale": "0.5"}),
    Point(1, "i16", "-10.25", keys={"scale": "0.5"}),
    Point(1, "i16", "95", keys={"scale": "2", "offset": "100"}),
    Point(1, "i32", "-0.375", "CDAB", keys={"scale": "0.25"}),
    Point(1, "u32", "1002.5", "DCBA", keys={"offset": "1000"}),
    Point(1, "u64", "1000.5", "HGFEDCBA", keys={"scale": "0.5"}),
    Point(1, "f32", "1", "ABCD", keys={"scale": "3"}),
    Point(1, "f64", "10", "ABCDEFGH", keys={"scale": "0.5", "offset": "-1"}),
    # Strings: the first character in the high byte, or in the low byte with BA.
    Point(1, "string", "FX-200", keys={"registers": "4"}),
    Point(1, "string", "Flow1", "BA", keys={"registers": "3"}),
    # Input registers hold the same types.
    Point(1, "f32", "-12.5", "CDAB", table="input_registers"),
    Point(1, "i32", "-123456", "ABCD", table="input_registers"),
    # A device's order is the default of the points of its size only.
    Point(2, "u32", "305419896", sent="CDAB"),
    Point(2, "f32", F32, sent="CDAB"),
    Point(2, "u16", "4660", sent="AB"),
    Point(2, "u64", str(U64), sent="ABCDEFGH"),
    Point(2, "u32", "305419896", "DCBA"),
    Point(3, "u16", "4660", sent="BA"),
    Point(3, "string", "FX-200", sent="BA", keys={"registers": "3"}),
    Point(3, "i32", "-305419896", sent="ABCD"),
    Point(4, "u64", str(U64), sent="GHEFCDAB"),
    Point(4, "u32", "305419896", sent="ABCD"),
]
assert len({point.id for point in TYPED}) == len(TYPED)
DEVICE_ORDERS = {1: None, 2: "CDAB", 3: "BA", 4: "GHEFCDAB"}


def yaml_point(name, address, table, type, **keys):
    fields = {"name": name, "table": table, "address": address, "type": type, **keys}
    return "      - {" + ", ".join(f"{k}: {v}" for k, v in fields.items()) + "}\n"


def typed_model():
    """The model text of TYPED, with the address of each point; points follow each other
    from address 0 in each table of their device. Each device also has bits of a register,
    coils and a discrete input."""
    text = "addresses: wire\ndevices:\n"
    addresses = {}
    for unit, order in DEVICE_ORDERS.items():
        text += f"  - units: {unit}\n" + (f"    order: {order}\n" if order else "")
        text += "    points:\n"
        next_free = {"holding_registers": 0, "input_registers": 0}
        for i, point in enumerate(p for p in TYPED if p.unit == unit):
            address = next_free[point.table]
            keys = dict(point.keys, value=f'"{point.value}"', access="rw"
                        if point.table == "holding_registers" else "ro")
            if point.order:
                keys["order"] = point.order
            text += yaml_point(f"p{i}", address, point.table, point.type, **keys)
            addresses[point.id] = address
            next_free[point.table] += len(wire_bytes(point)) // 2
        for bit, value in ((0, 1), (3, "true"), (7, 0), (15, 1)):
            text += yaml_point(f"flag{bit}", 1000, "holding_registers", "bit", bit=bit,
                               value=value)
        for address, value in enumerate(("1", "0", "true")):
            text += yaml_point(f"coil{address}", address, "coils", "bool", value=value)
        text += yaml_point("input0", 0, "discrete_inputs", "bool", value="1")
    return text, addresses


@pytest.fixture(scope="module")
def typed(kelvro_bin, tmp_path_factory):
    """A simulator of the typed model on a free port (sim.port, sim.addresses)."""
    text, addresses = typed_model()
    path = tmp_path_factory.mktemp("typed") / "typed.yaml"
    path.write_text(text)
    port = free_port()
    sim = Simulator(kelvro_bin, ["--model", str(path), "-p", str(port)])
    try:
        sim.wait_for(LISTENING)
        sim.port, sim.addresses = port, addresses
        yield sim
    finally:
        sim.stop()


def read_request(fc, address, count):
    return struct.pack(">BHH", fc, address, count)


@pytest.mark.parametrize("point", TYPED, ids=lambda p: p.id)
def test_each_type_and_order_sends_the_bytes_computed_here(typed, point):
    expected = wire_bytes(point)
    fc = 3 if point.table == "holding_registers" else 4
    master = IpMaster("tcp", typed.port)
    try:
        reply = master.request(point.unit, read_request(fc, typed.addresses[point.id],
                                                        len(expected) // 2))
    finally:
        master.close()
    assert reply == bytes([fc, len(expected)]) + expected, (reply.hex(), expected.hex())


def test_bits_of_a_register_coils_and_discrete_inputs(typed):
    master = IpMaster("tcp", typed.port)
    try:
        for unit in DEVICE_ORDERS:
            # Bits 0, 3 and 15 set, 7 clear; bits have no byte order.
            assert master.request(unit, read_request(3, 1000, 1)) == bytes.fromhex("03 02 8009")
            assert master.request(unit, read_request(1, 0, 3)) == bytes.fromhex("01 01 05")
            assert master.request(unit, read_request(2, 0, 1)) == bytes.fromhex("02 01 01")
    finally:
        master.close()


def pymodbus_client(port):
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
    assert client.connect()
    return client


# pymodbus names an order by the byte order within a register and the word order.
PYMODBUS_ORDERS = {"ABCD": ("Big", "Big"), "CDAB": ("Big", "Little"),
                   "BADC": ("Little", "Big"), "DCBA": ("Little", "Little"),
                   "GHEFCDAB": ("Big", "Little"), "HGFEDCBA": ("Little", "Little"),
                   "BADCFEHG": ("Little", "Big")}


def test_pymodbus_decodes_the_orders_it_knows(typed):
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder
    decoders = {"f32": "decode_32bit_float", "u64": "decode_64bit_uint",
                "f64": "decode_64bit_float", "i64": "decode_64bit_int"}
    checked = set()
    client = pymodbus_client(typed.port)
    try:
        for point in TYPED:
            order = point.order or point.sent
            if point.type not in decoders or order not in PYMODBUS_ORDERS or \
                    point.table != "holding_registers" or point.keys:
                continue
            count = struct.calcsize(PACKING[point.type]) // 2
            registers = client.read_holding_registers(typed.addresses[point.id], count,
                                                      slave=point.unit).registers
            byteorder, wordorder = (getattr(Endian, name) for name in PYMODBUS_ORDERS[order])
            decoder = BinaryPayloadDecoder.fromRegisters(registers, byteorder=byteorder,
                                                         wordorder=wordorder)
            value = getattr(decoder, decoders[point.type])()
            # What the point holds: its value as its type stores it.
            stored = struct.unpack(PACKING[point.type],
                                   struct.pack(PACKING[point.type], raw_value(point)))[0]
            assert value == stored, (point.id, registers)
            checked.add((point.type, order))
    finally:
        client.close()
    assert {("f32", order) for order in ("ABCD", "CDAB", "BADC", "DCBA")} <= checked
    assert ("u64", "GHEFCDAB") in checked and ("f64", "HGFEDCBA") in checked


def mbpoll(port, unit, kind, reference, *options):
    run = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t", kind,
                          "-0", "-r", str(reference), "-c", "1", "-1", "-o", "2", *options,
                          "127.0.0.1"], capture_output=True, text=True, timeout=20)
    assert run.returncode == 0, run.stdout + run.stderr
    return re.search(rf"^\[{reference}\]:\s+(\S+)$", run.stdout, re.M).group(1)


@pytest.mark.skipif(not shutil.which("mbpoll"), reason="needs mbpoll")
def test_mbpoll_reads_words_swapped_by_default_and_in_order_with_B(typed):
    cdab = next(p for p in TYPED if p.table == "input_registers" and p.type == "f32")
    abcd = next(p for p in TYPED if p.table == "input_registers" and p.type == "i32")
    assert (cdab.order, abcd.order) == ("CDAB", "ABCD")

    def seen(point, fmt, swap):
        """The value a master sees in the point's two registers, words swapped or not."""
        data = wire_bytes(point)
        return struct.unpack(fmt, data[2:] + data[:2] if swap else data)[0]

    # mbpoll's default word order is CDAB; -B makes it ABCD.
    for B, swap in (([], True), (["-B"], False)):
        value = float(mbpoll(typed.port, 1, "3:float", typed.addresses[cdab.id], *B))
        assert value == pytest.approx(seen(cdab, ">f", swap), rel=1e-5), B
        value = int(mbpoll(typed.port, 1, "3:int", typed.addresses[abcd.id], *B))
        assert value == seen(abcd, ">i", swap), B
    assert seen(cdab, ">f", True) == float(cdab.value)
    assert seen(abcd, ">i", False) == int(abcd.value)
    # Holding registers the same way: a u32 in CDAB.
    point = next(p for p in TYPED if p.type == "u32" and p.order == "CDAB" and not p.keys)
    assert mbpoll(typed.port, 1, "4:int", typed.addresses[point.id]) == point.value
