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
from test_serial import FRAMINGS, serial_sim, wait_cycles  # noqa: F401  (a fixture)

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
    """The raw number for the point's engineering value: (value - offset) / scale, for
    integers in decimal arithmetic rounded half away from zero (not the program's doubles
    and std::round); floats in doubles, which struct rounds to the nearest float."""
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
    Point(1, "f32", "-3.4028235e38", "ABCD"),  # the largest float as printed, a bit past it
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
            access = "rw" if point.table == "holding_registers" else "ro"
            keys = dict(point.keys, value=f'"{point.value}"', access=access)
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


# pymodbus names an order by the byte order within a register and the word order.
PYMODBUS_ORDERS = {"ABCD": ("Big", "Big"), "CDAB": ("Big", "Little"),
                   "BADC": ("Little", "Big"), "DCBA": ("Little", "Little"),
                   "GHEFCDAB": ("Big", "Little"), "HGFEDCBA": ("Little", "Little"),
                   "BADCFEHG": ("Little", "Big")}


def test_pymodbus_decodes_the_orders_it_knows(typed, client):
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder
    decoders = {"f32": "decode_32bit_float", "u64": "decode_64bit_uint",
                "f64": "decode_64bit_float", "i64": "decode_64bit_int"}
    checked = set()
    master = client(typed)
    for point in TYPED:
        order = point.order or point.sent
        if point.type not in decoders or order not in PYMODBUS_ORDERS or \
                point.table != "holding_registers" or point.keys:
            continue
        count = struct.calcsize(PACKING[point.type]) // 2
        registers = master.read_holding_registers(typed.addresses[point.id], count,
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


# --- Access rules, gaps, split reads, aliases and unit ids ------------------------------

ACCESS_POINTS = """\
      - {name: setpoint, reference: 40001, type: u16, access: rw, value: 7}
      - {name: limit, reference: 40002, type: u16, value: 9}
      - {name: total, reference: 40004, type: u32, access: rw, value: 70000}
      - {name: pump, reference: 00001, type: bool, access: rw, value: 1}
      - {name: alarm, reference: 00002, type: bool}
      - {name: door, reference: 10001, type: bool, value: 1}
      - {name: temperature, reference: 30001, type: i16, value: -5}
"""
# Units 1 and 5 play one strict device; unit 2 the same map, lenient on gaps, strict on
# split reads, with its own write exception; unit 3 aliases its tables; unit 4 keeps
# 32-bit registers.
ACCESS_MODEL = f"""\
addresses: reference
devices:
  - units: 1,5
    identification:
      vendor: Halvorn
      product_code: FX-200
      revision: "1.4"
      vendor_url: https://www.halvorn.example
      product_name: Flow computer
      model_name: FX-200/2
    slave_id: FX-200 flow computer
    points:
{ACCESS_POINTS}\
  - units: 2
    gaps: zero
    split_reads: refuse
    write_exception: 4
    identification: {{vendor: Halvorn}}
    points:
{ACCESS_POINTS}\
  - units: 3
    input_registers_are_holding: true
    discrete_inputs_are_coils: true
    points:
      - {{name: level, reference: 40001, type: u16, access: rw, value: 11}}
      - {{name: valve, reference: 00001, type: bool, access: rw, value: 1}}
  - units: 4
    points:
      - {{name: volume, reference: 47001, type: i32, long_register: true, access: rw, value: -2}}
      - {{name: rate, reference: 47002, type: f32, order: CDAB, long_register: true, access: rw,
         value: 1.5}}
      - {{name: mass, reference: 37011, type: u32, long_register: true, value: 4000000000}}
      - {{name: mode, reference: 40001, type: u16, access: rw, value: 3}}
"""


@pytest.fixture
def access_model(tmp_path):
    path = tmp_path / "access.yaml"
    path.write_text(ACCESS_MODEL)
    return path


@pytest.fixture
def device(request, start_simulator, access_model):
    """A master on a simulator of the access model, on TCP unless the test names another
    transport: device(unit, pdu hex) is the reply's PDU in hex, None when none came."""
    mode = getattr(request, "param", "tcp")
    sim = start_ip(start_simulator, mode, "--model", str(access_model))
    masters = []

    def request(unit, pdu):
        if not masters:
            masters.append(IpMaster(mode, sim.port))
        reply = masters[0].request(unit, bytes.fromhex(pdu))
        if reply is None:
            masters.pop().close()
            return None
        return reply.hex()

    request.sim = sim
    yield request
    for master in masters:
        master.close()


def hexes(text):
    return bytes.fromhex(text).hex()


# (request, reply of units 1 and 5, reply of unit 2); each refused write is followed by a
# read that shows nothing changed.
REFUSALS = [
    # A write to a read-only register, to a gap, and a multiple write touching either.
    ("06 0001 0063", "86 02", "86 04"),
    ("06 0002 0063", "86 02", "86 04"),
    ("10 0000 0002 04 0063 0063", "90 02", "90 04"),
    ("10 0002 0002 04 0063 0063", "90 02", "90 04"),
    ("03 0000 0002", "03 04 0007 0009", "03 04 0007 0009"),
    ("03 0003 0002", "03 04 0001 1170", "03 04 0001 1170"),
    # Coils: a read-only one, and a write past the last.
    ("05 0001 FF00", "85 02", "85 04"),
    ("0F 0000 0002 01 03", "8F 02", "8F 04"),
    ("0F 0001 0002 01 03", "8F 02", "8F 04"),
    ("01 0000 0002", "01 01 01", "01 01 01"),
    # Read-write register with mask write on a read-only one.
    ("16 0001 0000 00FF", "96 02", "96 04"),
    ("03 0001 0001", "03 02 0009", "03 02 0009"),
    # Gaps: refused, or zeros on unit 2.
    ("03 0000 0005", "83 02", "03 0A 0007 0009 0000 0001 1170"),
    ("03 0010 0001", "83 02", "03 02 0000"),
    ("04 0000 0002", "84 02", "04 04 FFFB 0000"),
    ("02 0000 0003", "82 02", "02 01 01"),
    ("01 0000 0003", "81 02", "01 01 01"),
    # A read that starts or ends inside the u32: served word by word, or refused on unit 2.
    ("03 0004 0001", "03 02 1170", "83 02"),
    ("03 0003 0001", "03 02 0001", "83 02"),
    ("03 0001 0003", "83 02", "83 02"),
    ("03 0003 0002", "03 04 0001 1170", "03 04 0001 1170"),
    # Input registers and discrete inputs are never written.
    ("04 0000 0001", "04 02 FFFB", "04 02 FFFB"),
    ("02 0000 0001", "02 01 01", "02 01 01"),
]


@pytest.mark.parametrize("unit", [1, 5, 2])
def test_access_rules_gaps_and_split_reads(device, unit):
    for request, strict, lenient in REFUSALS:
        expected = hexes(lenient if unit == 2 else strict)
        assert device(unit, request) == expected, request


def test_writes_that_are_allowed_and_unit_ids_that_keep_their_own_values(device):
    assert device(1, "06 0000 0063") == hexes("06 0000 0063")
    assert device(1, "10 0003 0002 04 0001 0002") == hexes("10 0003 0002")
    assert device(1, "05 0000 0000") == hexes("05 0000 0000")
    assert device(1, "03 0000 0001") == hexes("03 02 0063")
    assert device(1, "03 0003 0002") == hexes("03 04 0001 0002")
    assert device(1, "01 0000 0001") == hexes("01 01 00")
    # Unit 5 plays the same device with values of its own; so does unit 2.
    for unit in (5, 2):
        assert device(unit, "03 0000 0001") == hexes("03 02 0007"), unit
        assert device(unit, "03 0003 0002") == hexes("03 04 0001 1170"), unit
        assert device(unit, "01 0000 0001") == hexes("01 01 01"), unit


def test_aliased_tables_serve_holding_registers_and_coils(device):
    assert device(3, "04 0000 0001") == hexes("04 02 000B")
    assert device(3, "02 0000 0001") == hexes("02 01 01")
    assert device(3, "06 0000 0020") == hexes("06 0000 0020")
    assert device(3, "05 0000 0000") == hexes("05 0000 0000")
    assert device(3, "04 0000 0001") == hexes("04 02 0020")
    assert device(3, "02 0000 0001") == hexes("02 01 00")
    assert device(3, "04 0001 0001") == hexes("84 02")


# The replies of 32-bit registers have lengths of their own: every framing carries them.
@pytest.mark.parametrize("device", ["tcp", "udp", "enc"], indirect=True)
def test_long_registers_carry_four_bytes_each(device):
    # volume -2, rate 1.5 in CDAB (3FC00000 sent as 0000 3FC0), mass 4000000000.
    assert device(4, "03 1B58 0002") == hexes("03 08 FFFFFFFE 00003FC0")
    assert device(4, "04 1B62 0001") == hexes("04 04 EE6B2800")
    # Each table answers only its own function code; the 16-bit register beside stays 16-bit.
    assert device(4, "04 1B58 0001") == hexes("84 02")
    assert device(4, "03 1B62 0001") == hexes("83 02")
    assert device(4, "03 0000 0001") == hexes("03 02 0003")
    # A range with a register that is not a long one, and 16-bit access to a long one.
    assert device(4, "03 1B58 0003") == hexes("83 02")
    assert device(4, "06 1B58 0001") == hexes("86 02")
    assert device(4, "10 1B58 0001 02 0001") == hexes("90 02")
    # FC 16 with four bytes per register writes them; not the input register, nor past
    # the last long register.
    assert device(4, "10 1B58 0002 08 00000005 0000BFC0") == hexes("10 1B58 0002")
    assert device(4, "03 1B58 0002") == hexes("03 08 00000005 0000BFC0")
    assert device(4, "10 1B62 0001 04 00000001") == hexes("90 02")
    assert device(4, "10 1B59 0002 08 00000001 00000001") == hexes("90 02")
    assert device(4, "03 1B59 0001") == hexes("03 04 0000BFC0")
    device.sim.wait_for("readLongRegisters from 7001, 2 references")
    device.sim.wait_for("writeLongRegisters from 7001, 2 references")


def identification(text):
    return text.encode().hex()


def test_identification_and_slave_id_per_unit(device):
    objects = [(0, "Halvorn"), (1, "FX-200"), (2, "1.4"), (3, "https://www.halvorn.example"),
               (4, "Flow computer"), (5, "FX-200/2")]

    def listed(chosen):
        return "".join(f"{i:02x}{len(v):02x}{identification(v)}" for i, v in chosen)

    # Basic (objects 0-2) and regular (0-127) streams, and one object; objects 3-5 make the
    # device regular (82). Units 1 and 5 share the device's objects.
    for unit in (1, 5):
        assert device(unit, "2B 0E 01 00") == "2b0e0182000003" + listed(objects[:3])
        assert device(unit, "2B 0E 02 00") == "2b0e0282000006" + listed(objects)
        assert device(unit, "2B 0E 04 05") == "2b0e0482000001" + listed(objects[5:])
        assert device(unit, "11") == "11" + f"{21:02x}" + identification(
            "FX-200 flow computer") + "ff"
    # Unit 2 names its vendor only: basic conformity, and no slave id to report.
    assert device(2, "2B 0E 01 00") == "2b0e0181000001" + listed(objects[:1])
    assert device(2, "2B 0E 04 01") == hexes("AB 02")
    assert device(2, "11") == hexes("91 04")
    # Unit 3 has neither.
    assert device(3, "2B 0E 01 00") == hexes("AB 02")


# What unit 9, outside the model, answers: nothing (the connection closes), the default
# image when the command line names it, or the gateway's exception.
@pytest.mark.parametrize("extra, reply", [
    ([], None),
    (["--units", "9"], "03 04 0000 0000"),
    (["-a", "9"], "03 04 0000 0000"),
    (["--gateway-exceptions"], "83 0B"),
])
def test_units_outside_the_model_answer_only_when_named_on_the_command_line(
        start_simulator, access_model, extra, reply):
    sim = start_ip(start_simulator, "tcp", "--model", str(access_model), *extra)
    master = IpMaster("tcp", sim.port)
    try:
        answer = master.request(9, bytes.fromhex("03 0000 0002"))
        if reply is None:
            assert answer is None and is_closed_by_peer(master.sock)
            master.close()
            master = IpMaster("tcp", sim.port)
        else:
            assert answer == bytes.fromhex(reply)
        # The model's units still play it; unit 6 is not named by any.
        assert master.request(1, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 0007")
        answer = master.request(6, bytes.fromhex("03 0000 0001"))
        assert answer == (bytes.fromhex("83 0B") if "--gateway-exceptions" in extra else None)
    finally:
        master.close()


# --- On a serial line ----------------------------------------------------------------------

SERIAL_MODEL = """\
addresses: wire
devices:
  - units: 1-2
    points:
      - {name: setpoint, table: holding_registers, address: 0, type: u16, access: rw, value: 5}
      - {name: limit, table: holding_registers, address: 1, type: u16, value: 6}
      - {name: volume, table: holding_registers, address: 7000, type: i32, long_register: true,
         access: rw, value: -2}
"""


@pytest.mark.parametrize("mode", ["rtu", "ascii"])
def test_serial_line_broadcasts_to_the_model_units_and_carries_long_registers(
        serial_sim, tmp_path, mode):
    frame = FRAMINGS[mode]
    model = tmp_path / "serial.yaml"
    model.write_text(SERIAL_MODEL)
    sim = serial_sim(mode, "--model", str(model))

    def exchange(request, reply):
        sim.line.send(frame(request))
        assert sim.line.receive(len(frame(reply))) == frame(reply), request

    # A broadcast reaches units 1 and 2 without a reply; where it is refused, nothing
    # changes, also without a reply.
    sim.line.send(frame("00 10 0000 0002 04 0009 0009"))
    wait_cycles(sim, 1)
    sim.line.send(frame("00 06 0000 0007"))
    wait_cycles(sim, 2)
    exchange("01 03 0000 0002", "01 03 04 0007 0006")
    exchange("02 03 0000 0002", "02 03 04 0007 0006")
    assert sim.line.pending() == b""
    # Other units belong to other devices on the line.
    sim.line.send(frame("03 03 0000 0001"))
    wait_cycles(sim, 5)
    assert sim.line.pending() == b""
    # The frame lengths of 32-bit registers: four bytes each, read and written.
    exchange("02 10 1B58 0001 04 00010002", "02 10 1B58 0001")
    exchange("02 03 1B58 0001", "02 03 04 00010002")
    exchange("01 03 1B58 0001", "01 03 04 FFFFFFFE")


def test_unit_0_of_a_model_is_refused_on_a_serial_line(kelvro_bin, tmp_path):
    model = tmp_path / "serial.yaml"
    model.write_text(SERIAL_MODEL.replace("units: 1-2", "units: 0-2"))
    run = subprocess.run([kelvro_bin, "--model", str(model), "-m", "rtu", "/nonexistent/tty"],
                         capture_output=True, text=True, timeout=10)
    assert run.returncode == 1
    assert run.stderr == f"{model}:3:12: unit 0 is the broadcast address on a serial line\n"
    assert run.stdout.endswith(SHUTDOWN)


# --- Points from CSV ----------------------------------------------------------------------

def test_points_from_csv_with_quoted_fields(start_simulator, tmp_path):
    (tmp_path / "points.csv").write_bytes(
        b"name,table,address,type,registers,order,access,value\r\n"
        b'"Flow, total",holding_registers,0,u32,,CDAB,rw,305419896\r\n'
        b'label,holding_registers,2,string,4,,,"A,""B"""\r\n'
        b"\r\n"
        b"ready,coils,0,bool,,,,1\r\n")
    model = tmp_path / "model.yaml"
    model.write_text("addresses: wire\ndevices:\n  - units: 1\n    points:\n"
                     "      - {name: mode, table: holding_registers, address: 6, type: u16,"
                     " value: 3}\n"
                     "    points_csv: points.csv\n")
    sim = start_ip(start_simulator, "tcp", "--model", str(model))
    master = IpMaster("tcp", sim.port)
    try:
        assert master.request(1, bytes.fromhex("03 0000 0007")) == \
            bytes.fromhex("03 0E 5678 1234") + b'A,"B"\0\0\0' + bytes.fromhex("0003")
        assert master.request(1, bytes.fromhex("01 0000 0001")) == bytes.fromhex("01 01 01")
    finally:
        master.close()
    check = subprocess.run([sim.proc.args[0], "--check-model", str(model)], capture_output=True,
                           text=True, timeout=10)
    assert check.returncode == 0, check.stderr
    assert re.search(r"^ +0-1 +Flow, total +u32 CDAB +rw +value 305419896$", check.stdout, re.M)
    assert re.search(r'^ +2-5 +label +string\[4\] .*value "A,"B""$', check.stdout, re.M)


# --- --check-model ------------------------------------------------------------------------

def test_check_model_prints_units_tables_ranges_and_points(kelvro_bin, access_model):
    run = subprocess.run([kelvro_bin, "--check-model", str(access_model)], capture_output=True,
                         text=True, timeout=10)
    assert (run.returncode, run.stderr) == (0, "")
    out = run.stdout
    assert out.startswith(f"Model {access_model}: 4 devices, 20 points, units 1-5, "
                          "addresses as references (40001)\n"), out
    assert re.search(r"^Units 1,5: 7 points, gaps refused, split reads served, "
                     r"write exception 2$", out, re.M)
    assert re.search(r"^Units 2: 7 points, gaps read as zero, split reads refused, "
                     r"write exception 4$", out, re.M)
    assert re.search(r"^  vendor: Halvorn$", out, re.M)
    assert re.search(r"^  slave id: FX-200 flow computer$", out, re.M)
    assert re.search(r"^  holding_registers: 40001-40002, 40004-40005$", out, re.M)
    assert re.search(r"^  input_registers: the same as holding_registers$", out, re.M)
    assert re.search(r"^  discrete_inputs: the same as coils$", out, re.M)
    assert re.search(r"^  holding_registers: 40001, 47001-47002$", out, re.M)
    for where, name, shape in [("40001", "setpoint", "u16 AB +rw"), ("40002", "limit", "u16"),
                               ("40004-40005", "total", "u32 ABCD"), ("00002", "alarm", "bool"),
                               ("10001", "door", "bool"), ("30001", "temperature", "i16"),
                               ("47002", "rate", "f32 CDAB long +rw"),
                               ("37011", "mass", "u32 ABCD long +ro")]:
        assert re.search(rf"^    {where} +{name} +{shape}", out, re.M), name
    # Nothing is served.
    assert "Listening" not in out


def test_check_model_prints_behaviours_and_reactions(kelvro_bin, tmp_path):
    path = tmp_path / "moving.yaml"
    path.write_text(
        "addresses: wire\ndevices:\n  - units: 1\n    points:\n"
        "      - {name: volts, address: 0, table: input_registers, type: u16,"
        " behaviour: sine   min=228 max=232 period=60 phase=0}\n"
        "      - {name: start, address: 0, table: coils, type: bool, access: rw,"
        " on_write: when=1 running=1 after=2;fault=0}\n"
        "      - {name: running, address: 1, table: coils, type: bool}\n"
        "      - {name: fault, address: 2, table: coils, type: bool}\n")
    run = subprocess.run([kelvro_bin, "--check-model", str(path)], capture_output=True,
                         text=True, timeout=10)
    assert (run.returncode, run.stderr) == (0, "")
    assert re.search(r"^    0 +volts +u16 AB +ro +value 0\n      moves: sine min=228 max=232 "
                     r"period=60\n", run.stdout, re.M), run.stdout
    assert re.search(r"^    0 +start +bool +rw +value 0\n      on write: when=1 running=1 "
                     r"after=2; fault=0\n    1 +running", run.stdout, re.M), run.stdout


# --- Models refused at start-up -----------------------------------------------------------

POINT = "{name: a, table: holding_registers, address: 0, type: u16}"


def wire_model(*points):
    return "addresses: wire\ndevices:\n  - units: 1\n    points:\n" + "".join(
        f"      - {point}\n" for point in points)


# Model text with «» around where the message must point (stripped before use), and what
# it must say. A CSV row's fault is named in the CSV file.
BAD_MODELS = [
    ("not YAML", "addresses: wire\ndevices: [\n", "does not parse"),
    ("not a map", "«-» just a list\n", "the model is not a map of keys"),
    ("unknown key", "addresses: wire\n«colour»: red\ndevices: []\n", 'unknown key "colour"'),
    ("no devices", "«a»ddresses: wire\n", 'model has no "devices"'),
    ("unknown type", wire_model("{name: a, table: holding_registers, address: 0, type: «u17»}"),
     'unknown type "u17"'),
    ("unknown order",
     wire_model("{name: a, table: holding_registers, address: 0, type: u32, order: «ABCE»}"),
     'unknown order "ABCE"'),
    ("order of another size",
     wire_model("{name: a, table: holding_registers, address: 0, type: u32, order: «AB»}"),
     'order "AB" does not fit 4-byte type u32'),
    ("unknown device order", "addresses: wire\ndevices:\n  - units: 1\n    order: «ABC»\n",
     'unknown order "ABC"'),
    ("unknown table", wire_model("{name: a, table: «holding», address: 0, type: u16}"),
     'unknown table "holding"'),
    ("two points on one register",
     wire_model("{name: a, table: holding_registers, address: 0, type: u32}",
                "«{»name: b, table: holding_registers, address: 1, type: u16}"),
     'point "b" overlaps "a"'),
    ("a name twice", wire_model(POINT, "«{»name: a, table: coils, address: 0, type: bool}"),
     'point name "a" is used twice'),
    ("address past the table",
     wire_model("{name: a, table: holding_registers, address: «65536», type: u16}"),
     'address "65536" is not a wire address 0-65535'),
    ("value past the table's end",
     wire_model("{name: a, table: holding_registers, address: «65535», type: u32}"),
     "point runs past address 65535"),
    ("value out of range",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, value: «65536»}"),
     'value "65536" is out of range'),
    ("negative value of an unsigned type",
     wire_model("{name: a, table: holding_registers, address: 0, type: u32, value: «-1»}"),
     'value "-1" is out of range'),
    ("value out of range once scaled",
     wire_model("{name: a, table: holding_registers, address: 0, type: i16, scale: 0.5,"
                " value: «-16384.5»}"), 'value "-16384.5" is out of range'),
    ("bool on registers",
     wire_model("{name: a, table: holding_registers, address: «0», type: bool}"),
     "type bool needs coils or discrete inputs"),
    ("writable input register",
     wire_model("{name: a, table: input_registers, address: 0, type: u16, access: «rw»}"),
     "masters cannot write"),
    ("reference in no range",
     "addresses: reference\ndevices:\n  - units: 1\n    points:\n"
     "      - {name: a, reference: «20001», type: u16}\n",
     'reference "20001" is in no known range'),
    ("a unit in two devices",
     "addresses: wire\ndevices:\n  - units: 1-3\n  - units: «3»\n", "unit 3 is in two devices"),
    ("missing CSV file",
     "addresses: wire\ndevices:\n  - units: 1\n    points_csv: «nothere.csv»\n", "cannot read"),
    ("unknown behaviour",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, behaviour: «spiral»}"),
     'unknown behaviour "spiral"'),
    ("behaviour with a period of zero",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16,"
                " behaviour: ramp from=0 to=10 «period=0»}"), 'period "0" is not a time'),
    ("follow of no point",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16,"
                " behaviour: follow «of=speed» lag=2}"), 'no point named "speed"'),
    ("follow in a loop",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16,"
                " behaviour: follow of=b lag=2}",
                "{name: b, table: holding_registers, address: 1, type: u16,"
                " behaviour: copy «of=a»}"), "of=a closes a loop: a -> b -> a"),
    ("behaviour without a parameter it needs",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16,"
                " behaviour: «sine» min=1 max=2}"), "sine needs period="),
    ("behaviour with an unknown parameter",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16,"
                " behaviour: sine min=1 max=2 period=1 «size=3»}"),
     'unknown parameter "size" for "sine"'),
    ("counter neither per period nor per read",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16,"
                " behaviour: «counter» step=1}"), "counter needs period= or per=read"),
    ("follow with both lag and rate",
     wire_model(POINT, "{name: b, table: holding_registers, address: 1, type: u16,"
                " behaviour: follow of=a lag=1 «rate=2»}"), "follow takes lag= or rate=, not both"),
    ("behaviour level out of range for its type",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16,"
                " behaviour: ramp from=0 «to=70000» period=1}"),
     "to is out of range for type u16, scale and offset"),
    ("counter wrapping at its start value",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, value: 5,"
                " behaviour: counter step=1 period=1 «wrap=5»}"),
     "wrap is not above the point's start value"),
    ("writable point with a behaviour",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, access: «rw»,"
                " behaviour: clock}"), "a point with a behaviour is read-only"),
    ("string point with a behaviour",
     wire_model("{name: a, table: holding_registers, address: 0, type: string, registers: 2,"
                " behaviour: «clock»}"), "a string point cannot have a behaviour"),
    ("reactions of a point masters cannot write",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, «on_write»: a=1}"),
     "on_write needs access: rw"),
    ("reaction to no point",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, access: rw,"
                " on_write: when=1 «motor=1»}"), 'no point named "motor"'),
    ("reaction setting a point that moves by the time",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, access: rw,"
                " on_write: «b=1»}",
                "{name: b, table: holding_registers, address: 1, type: u16,"
                " behaviour: sine min=0 max=9 period=1}"),
     '"b" moves by sine, which no reaction can set'),
    ("reaction value out of range for its target",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, access: rw,"
                " on_write: b=1; «b=70000»}", "{name: b, table: coils, address: 0, type: bool}"),
     'the value for "b" is out of range'),
    ("reaction after a negative time",
     wire_model("{name: a, table: holding_registers, address: 0, type: u16, access: rw,"
                " on_write: a=1 «after=-1»}"), 'after "-1" is not a time'),
]
BAD_CSV = [
    ("unknown type in a row", "name,table,address,type\nok,coils,0,bool\nb,coils,1,«u17»\n",
     'unknown type "u17"'),
    ("unknown column", "name,table,address,«colour»\n", 'unknown column "colour"'),
    ("quote left open", 'name,table,address,type\n«"»b,coils,1,bool\n',
     "quoted field is not closed"),
    ("behaviour in a row",
     "name,table,address,type,behaviour\nc,holding_registers,1,u16,sine min=1 «max=0» period=1\n",
     'max "0" is not above min'),
    ("point of the CSV on a point of the model",
     "name,table,address,type\n«b»,holding_registers,0,u16\n", 'point name "b" is used twice'),
]


def marked(text):
    """The text without its «» marks, and the line and column (from 1) where « stood."""
    at = text.find("«")
    line = text.count("\n", 0, at) + 1
    column = at - (text.rfind("\n", 0, at) + 1) + 1
    return text.replace("«", "").replace("»", ""), (line, column) if at >= 0 else None


def write_bad_model(tmp_path, model, csv=None):
    """The model's path and where its message must point: (file, line, column)."""
    path = tmp_path / "bad.yaml"
    if csv is None:
        text, mark = marked(model)
        path.write_text(text)
        return path, (str(path), mark)
    text, mark = marked(csv)
    (tmp_path / "points.csv").write_text(text)
    path.write_text(model)
    return path, (str(tmp_path / "points.csv"), mark)


def check_message(stderr, where, what):
    file, mark = where
    lines = stderr.split("\n")
    assert len(lines) == 2 and lines[1] == "", stderr
    position = rf"{mark[0]}:{mark[1]}" if mark else r"\d+:\d+"
    assert re.fullmatch(rf"{re.escape(file)}:{position}: .*{re.escape(what)}.*", lines[0]), \
        (stderr, mark)


CSV_MODEL = wire_model(POINT.replace("name: a", "name: b")) + "    points_csv: points.csv\n"
REFUSED = [pytest.param(model, None, what, id=name) for name, model, what in BAD_MODELS] + \
    [pytest.param(CSV_MODEL, csv, what, id=name) for name, csv, what in BAD_CSV]


@pytest.mark.parametrize("model, csv, what", REFUSED)
def test_a_bad_model_is_refused_with_one_line_naming_where(kelvro_bin, tmp_path, model, csv,
                                                           what):
    path, where = write_bad_model(tmp_path, model, csv)
    port = free_port()
    sim = Simulator(kelvro_bin, ["--model", str(path), "-p", str(port)])
    try:
        assert sim.wait_exit() == 1
    finally:
        sim.stop()
    check_message(sim.stderr, where, what)
    assert re.search(rf"Device model: {re.escape(str(path))}\nModel seed: \d+\n\n"
                     + re.escape(SHUTDOWN) + r"\Z", sim.stdout), sim.stdout
    assert "Listening" not in sim.stdout

    run = subprocess.run([kelvro_bin, "--check-model", str(path)], capture_output=True,
                         text=True, timeout=10)
    assert (run.returncode, run.stdout) == (1, "")
    check_message(run.stderr, where, what)


@pytest.mark.parametrize("path, what", [("/nonexistent/model.yaml", "No such file or directory"),
                                        ("/dev/zero", "larger than 64 MiB")])
def test_a_model_that_cannot_be_read_is_named_with_the_reason(kelvro_bin, path, what):
    run = subprocess.run([kelvro_bin, "--check-model", path], capture_output=True, text=True,
                         timeout=30)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", f"{path}: {what}\n")
