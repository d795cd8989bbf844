"""The device models shipped in models/, served by --model and read by real masters: pymodbus
with its payload decoder for every type and byte order they use, a small SunSpec reader for
the inverter, and mbpoll's 32-bit reads with and without -B. The expected values are the
ones each model file documents at its top, written out here again."""
import re
import shutil
import struct
import subprocess
import sys

import pytest

from readme import README, code_blocks, section
from simulator import LOCALHOST, free_port

MODELS = README.parent / "models"
MODEL_FILES = sorted(path.name for path in MODELS.glob("*.yaml"))


def serve(start_simulator, model):
    """The simulator playing a shipped model, at a free port (sim.port)."""
    port = free_port()
    sim = start_simulator("--model", str(MODELS / model), "-p", str(port))
    sim.port = port
    return sim


def registers(reply):
    assert not reply.isError(), reply
    return reply.registers


# pymodbus's (byteorder, wordorder) for each 32-bit order; 16- and 64-bit values of the
# shipped models are most significant byte first.
ORDERS = {"ABCD": ("big", "big"), "CDAB": ("big", "little"),
          "BADC": ("little", "big"), "DCBA": ("little", "little")}
DECODERS = {"u16": "decode_16bit_uint", "i16": "decode_16bit_int",
            "u32": "decode_32bit_uint", "i32": "decode_32bit_int", "f32": "decode_32bit_float",
            "u64": "decode_64bit_uint", "f64": "decode_64bit_float"}
WIDTH = {"u16": 1, "i16": 1, "u32": 2, "i32": 2, "f32": 2, "u64": 4, "f64": 4}


def decode(words, kind, order="ABCD"):
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder
    endian = {"big": Endian.Big, "little": Endian.Little}
    byteorder, wordorder = ORDERS[order if WIDTH[kind] == 2 else "ABCD"]
    decoder = BinaryPayloadDecoder.fromRegisters(words, byteorder=endian[byteorder],
                                                 wordorder=endian[wordorder])
    return getattr(decoder, DECODERS[kind])()


def assert_points(read, points, order="ABCD"):
    """Reads each point (reference, type, scale, value) with read(table, wire address,
    count) and compares it in engineering units: a float as the nearest float32 or double
    of the value, an integer raw value as value / scale."""
    for reference, kind, scale, value in points:
        table, address = divmod(reference - 1, 10000)
        got = decode(read(table, address, WIDTH[kind]), kind, order)
        if kind == "f32":
            assert got == struct.unpack(">f", struct.pack(">f", value))[0], (reference, order)
        elif kind == "f64":
            assert got == value, (reference, order)
        else:
            assert got == round(value / scale), (reference, order)


def reader(master, unit):
    def read(table, address, count):
        call = master.read_input_registers if table == 3 else master.read_holding_registers
        return registers(call(address, count, slave=unit))
    return read


# ------------------------------------------------------------------ energy meter

METER = [
    (30001, "f32", 1, 230.1), (30003, "f32", 1, 229.8), (30005, "f32", 1, 231.2),
    (30007, "f32", 1, 398.6), (30009, "f32", 1, 399.9), (30011, "f32", 1, 399.2),
    (30013, "f32", 1, 12.45), (30015, "f32", 1, 11.87), (30017, "f32", 1, 13.02),
    (30019, "f32", 1, 1.12), (30021, "f32", 1, 2793.2), (30023, "f32", 1, 2659.6),
    (30025, "f32", 1, 2935.0), (30027, "f32", 1, 8387.8), (30029, "f32", 1, -1910.4),
    (30031, "f32", 1, 8602.6), (30033, "f32", 1, 0.975), (30035, "f32", 1, 50.02),
    (30037, "f32", 1, 15873.4), (30039, "f32", 1, 312.7),
    (40001, "u32", 0.1, 15873.4), (40003, "u32", 0.1, 312.7),
    (40005, "i32", 1, 8388), (40007, "i32", 1, -1910),
    (40009, "u64", 1, 15873400), (40013, "u64", 1, 312700), (40017, "f64", 1, 15873.4),
    (40021, "u16", 0.01, 50.02), (40022, "i16", 0.001, 0.975),
]


def test_energy_meter_in_each_of_its_four_byte_orders(start_simulator, client):
    from pymodbus.mei_message import ReadDeviceInformationRequest
    master = client(serve(start_simulator, "energy-meter.yaml"))
    for unit, order in enumerate(["ABCD", "CDAB", "BADC", "DCBA"], start=1):
        assert_points(reader(master, unit), METER, order)
        # data_format names the order; the whole float block comes in one read.
        assert registers(master.read_holding_registers(100, 1, slave=unit)) == [unit - 1]
        assert len(registers(master.read_input_registers(0, 40, slave=unit))) == 40
    # Where the map has no point: exception 02.
    assert master.read_input_registers(40, 1, slave=1).exception_code == 2
    identification = master.execute(ReadDeviceInformationRequest(read_code=1, unit=4))
    assert identification.information == {0: b"Quorvel", 1: b"QEM-3", 2: b"2.1"}


# ------------------------------------------------------------------ SunSpec inverter

SUNSPEC_BASE = 40000  # "SunS" at holding register 40001
END_ID = 0xFFFF
# Model 103, the three-phase inverter: each field with its SunSpec type and the scale
# factor register that applies to it, in register order.
MODEL_103 = [
    ("A", "uint16", "A_SF"), ("AphA", "uint16", "A_SF"), ("AphB", "uint16", "A_SF"),
    ("AphC", "uint16", "A_SF"), ("A_SF", "sunssf", None),
    ("PPVphAB", "uint16", "V_SF"), ("PPVphBC", "uint16", "V_SF"), ("PPVphCA", "uint16", "V_SF"),
    ("PhVphA", "uint16", "V_SF"), ("PhVphB", "uint16", "V_SF"), ("PhVphC", "uint16", "V_SF"),
    ("V_SF", "sunssf", None), ("W", "int16", "W_SF"), ("W_SF", "sunssf", None),
    ("Hz", "uint16", "Hz_SF"), ("Hz_SF", "sunssf", None), ("VA", "int16", "VA_SF"),
    ("VA_SF", "sunssf", None), ("VAr", "int16", "VAr_SF"), ("VAr_SF", "sunssf", None),
    ("PF", "int16", "PF_SF"), ("PF_SF", "sunssf", None), ("WH", "acc32", "WH_SF"),
    ("WH_SF", "sunssf", None), ("DCA", "uint16", "DCA_SF"), ("DCA_SF", "sunssf", None),
    ("DCV", "uint16", "DCV_SF"), ("DCV_SF", "sunssf", None), ("DCW", "int16", "DCW_SF"),
    ("DCW_SF", "sunssf", None), ("TmpCab", "int16", "Tmp_SF"), ("TmpSnk", "int16", "Tmp_SF"),
    ("TmpTrns", "int16", "Tmp_SF"), ("TmpOt", "int16", "Tmp_SF"), ("Tmp_SF", "sunssf", None),
    ("St", "enum16", None), ("StVnd", "enum16", None), ("Evt1", "bitfield32", None),
    ("Evt2", "bitfield32", None), ("EvtVnd1", "bitfield32", None),
    ("EvtVnd2", "bitfield32", None), ("EvtVnd3", "bitfield32", None),
    ("EvtVnd4", "bitfield32", None),
]
# Each SunSpec type's codec and its "not implemented" value (an accumulator's is 0, which
# this reader takes as a count).
SUNSPEC_TYPES = {"uint16": ("u16", 0xFFFF), "enum16": ("u16", 0xFFFF),
                 "int16": ("i16", -0x8000), "sunssf": ("i16", -0x8000),
                 "acc32": ("u32", None), "bitfield32": ("u32", 0xFFFFFFFF)}
# What a SunSpec reader makes of it (None: not implemented).
INVERTER = {
    "A": 36.02, "AphA": 12.01, "AphB": 11.98, "AphC": 12.03,
    "PPVphAB": 398.6, "PPVphBC": 399.1, "PPVphCA": 398.2,
    "PhVphA": 230.1, "PhVphB": 230.4, "PhVphC": 229.9,
    "W": 8250, "Hz": 50.01, "VA": 8290, "VAr": -813, "PF": 99.5, "WH": 48215730,
    "DCA": 13.57, "DCV": 620.5, "DCW": 8420, "TmpCab": 41.3, "TmpSnk": 52.8,
    "TmpTrns": None, "TmpOt": None, "St": 4, "StVnd": None,
    "Evt1": 0, "Evt2": 0, "EvtVnd1": 0, "EvtVnd2": None, "EvtVnd3": None, "EvtVnd4": None,
}


def sunspec_walk(master, unit):
    """The models after "SunS" as {ID: registers}, walked by their lengths to the end
    marker, which must have length 0."""
    assert registers(master.read_holding_registers(SUNSPEC_BASE, 2, slave=unit)) == \
        [0x5375, 0x6E53]
    models, address = {}, SUNSPEC_BASE + 2
    while True:
        model_id, length = registers(master.read_holding_registers(address, 2, slave=unit))
        if model_id == END_ID:
            assert length == 0
            return models
        models[model_id] = registers(master.read_holding_registers(address + 2, length,
                                                                   slave=unit))
        address += 2 + length


def sunspec_string(words):
    return b"".join(struct.pack(">H", word) for word in words).rstrip(b"\0").decode()


def sunspec_values(words):
    """Model 103's fields scaled by their scale factors (None where not implemented)."""
    raw, at = {}, 0
    for name, kind, _ in MODEL_103:
        codec, missing = SUNSPEC_TYPES[kind]
        value = decode(words[at:at + WIDTH[codec]], codec)
        raw[name] = None if value == missing else value
        at += WIDTH[codec]
    assert at == len(words) == 50
    return {name: None if raw[name] is None else
            raw[name] * 10 ** raw[factor] if factor else raw[name]
            for name, kind, factor in MODEL_103 if kind != "sunssf"}


def test_sunspec_inverter_as_a_sunspec_reader_walks_it(start_simulator, client):
    master = client(serve(start_simulator, "solar-inverter.yaml"))
    models = sunspec_walk(master, 1)
    assert list(models) == [1, 103]
    common = models[1]
    assert len(common) == 66
    assert [sunspec_string(common[start:start + size])
            for start, size in [(0, 16), (16, 16), (32, 8), (40, 8), (48, 16)]] == \
        ["Heliorant", "HX-10K3", "", "3.2.7", "HX10K3-2311-00482"]
    assert common[64:] == [1, 0x8000]  # DA, Pad
    values = sunspec_values(models[103])
    assert values.keys() == INVERTER.keys()
    for name, expected in INVERTER.items():
        assert values[name] == (None if expected is None else pytest.approx(expected)), name


# ------------------------------------------------------------------ drive

DRIVE = [
    (40002, "u16", 0.01, 35.0), (40003, "u16", 0.1, 5.0), (40004, "u16", 0.1, 8.0),
    (40102, "u16", 0.01, 35.0), (40103, "i16", 1, 1038), (40104, "u16", 0.1, 7.8),
    (40105, "u16", 0.1, 280.0), (40106, "u16", 0.1, 562.3), (40107, "i16", 0.01, 3.42),
    (40108, "i16", 0.1, 62.5), (40109, "i16", 0.1, 38.6), (40110, "u16", 1, 0),
    (40111, "u32", 1, 12873), (40113, "u32", 1, 48211),
]
RUN, REVERSE = 1 << 0, 1 << 1
READY, RUNNING, AT_SPEED, REMOTE = 1 << 0, 1 << 1, 1 << 3, 1 << 6


def test_drive_control_and_status_words_set_point_and_speed(start_simulator, client):
    master = client(serve(start_simulator, "drive.yaml"))
    assert_points(reader(master, 1), DRIVE)
    assert registers(master.read_holding_registers(0, 1, slave=1)) == [RUN]
    assert registers(master.read_holding_registers(100, 1, slave=1)) == \
        [READY | RUNNING | AT_SPEED | REMOTE]
    # The master reverses at 25 Hz: the commands keep what it writes.
    assert not master.write_registers(0, [RUN | REVERSE, 2500], slave=1).isError()
    assert registers(master.read_holding_registers(0, 2, slave=1)) == [RUN | REVERSE, 2500]
    # Status and actual values are read-only.
    assert master.write_register(102, 0, slave=1).exception_code == 2
    assert master.write_register(100, 0, slave=1).exception_code == 2
    assert registers(master.read_holding_registers(102, 1, slave=1)) == [1038]


# ------------------------------------------------------------------ temperature controller

CONTROLLER = [
    (30001, "i16", 0.1, 182.4), (30002, "i16", 0.1, 180.0), (30003, "u16", 0.1, 46.5),
    (30004, "i16", 0.1, 24.3), (30101, "f32", 1, 182.4), (30103, "f32", 1, 46.5),
    (40001, "i16", 0.1, 180.0), (40002, "i16", 0.1, 200.0), (40003, "i16", 0.1, 150.0),
    (40004, "u16", 0.1, 12.0), (40005, "u16", 1, 240), (40006, "u16", 1, 40),
    (40007, "u16", 0.1, 5.0), (40008, "u16", 1, 0), (40101, "f32", 1, 180.0),
    (40103, "f32", 1, 100.0),
]


def test_temperature_controller_line_of_four(start_simulator, client):
    master = client(serve(start_simulator, "temperature-controller.yaml"))
    for unit in range(1, 5):
        assert_points(reader(master, unit), CONTROLLER)
        assert master.read_coils(0, 3, slave=unit).bits[:3] == [True, False, False]
        assert master.read_discrete_inputs(0, 4, slave=unit).bits[:4] == \
            [False, False, False, True]
    # Each controller keeps its own set point: 195.5 C on zone 2 only.
    assert not master.write_register(0, 1955, slave=2).isError()
    assert not master.write_coil(1, True, slave=2).isError()
    assert registers(master.read_holding_registers(0, 1, slave=2)) == [1955]
    assert registers(master.read_holding_registers(0, 1, slave=3)) == [1800]
    assert master.read_coils(0, 2, slave=2).bits[:2] == [True, True]
    assert master.read_coils(0, 2, slave=3).bits[:2] == [True, False]
    # A unit the model does not play: the connection is closed, as for any unserved unit.
    from pymodbus.exceptions import ConnectionException
    with pytest.raises(ConnectionException):
        master.read_holding_registers(0, 1, slave=5)


# ------------------------------------------------------------------ mbpoll and --check-model

def mbpoll(port, unit, kind, reference, count, big_endian):
    """The values mbpoll prints for one poll ("[3]: \t230.1" lines)."""
    args = ["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t", kind,
            "-r", str(reference), "-c", str(count), "-1", *(["-B"] if big_endian else []),
            LOCALHOST]
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr
    return re.findall(r"^\[\d+\]: \t(\S+)$", done.stdout, re.M)


# mbpoll reads 32-bit values low word first (CDAB) by default and high word first (ABCD)
# with -B; its references count from 1 within the table -t names.
MBPOLL = [
    ("energy-meter.yaml", 2, "3:float", False, 1, ["230.1", "229.8", "231.2"]),
    ("energy-meter.yaml", 1, "3:float", True, 1, ["230.1", "229.8", "231.2"]),
    ("energy-meter.yaml", 2, "4:int", False, 5, ["8388", "-1910"]),
    ("energy-meter.yaml", 1, "4:int", True, 5, ["8388", "-1910"]),
    ("temperature-controller.yaml", 3, "3:float", True, 101, ["182.4", "46.5"]),
    ("temperature-controller.yaml", 1, "4:float", True, 101, ["180", "100"]),
    ("drive.yaml", 1, "4:int", True, 111, ["12873", "48211"]),
    ("solar-inverter.yaml", 1, "4:int", True, 40095, ["48215730"]),
]


@pytest.mark.skipif(not shutil.which("mbpoll"), reason="needs mbpoll")
@pytest.mark.parametrize("model, unit, kind, big_endian, reference, values", MBPOLL,
                         ids=[f"{m[0][:-5]}-unit{m[1]}-{m[2]}{'-B' if m[3] else ''}"
                              for m in MBPOLL])
def test_mbpoll_reads_32_bit_values(start_simulator, model, unit, kind, big_endian, reference,
                                    values):
    port = serve(start_simulator, model).port
    assert mbpoll(port, unit, kind, reference, len(values), big_endian) == values
    # The other word order shows other numbers: the model's order is the one that counts.
    assert mbpoll(port, unit, kind, reference, len(values), not big_endian) != values


@pytest.mark.parametrize("model", MODEL_FILES)
def test_check_model_accepts_each_shipped_model(kelvro_bin, model):
    done = subprocess.run([kelvro_bin, "--check-model", str(MODELS / model)],
                          capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(f"Model {MODELS / model}: ")


# ------------------------------------------------------------------ the README's examples

def readme_examples():
    """Per model of the README's "Shipped device models": the model file and its examples,
    (commands, what they print), where a block of commands (mbpoll or python3) is followed
    by the block of what it prints."""
    examples = []
    for part in section("Shipped device models").split("\n### ")[1:]:
        blocks = code_blocks(part, 4)
        pairs = [(commands, printed) for commands, printed in zip(blocks, blocks[1:])
                 if commands.startswith(("mbpoll ", "python3 "))]
        examples.append((re.search(r"--model models/(\S+)", part).group(1), pairs))
    return examples


def shown(text):
    """Lines as the README shows them: mbpoll's values and messages without its banner,
    blanks of any width alike."""
    return [" ".join(line.split()) for line in text.splitlines()
            if line.strip() and not re.match(r"(mbpoll \d|Copyright|This|under|Protocol|"
                                             r"Slave|\s+start|Communication|Data type)", line)]


@pytest.mark.skipif(not shutil.which("mbpoll"), reason="needs mbpoll")
@pytest.mark.parametrize("model, examples", readme_examples(),
                         ids=[model for model, _ in readme_examples()])
def test_readme_examples_print_what_the_readme_shows(start_simulator, model, examples):
    assert examples
    port = serve(start_simulator, model).port
    for commands, printed in examples:
        script = commands.replace("5020", str(port)).replace("python3 -", f"{sys.executable} -")
        done = subprocess.run(["bash", "-c", script], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)
        assert shown(done.stdout) == shown(printed), commands
