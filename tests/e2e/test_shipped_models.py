"""The device models shipped in models/, served by --model and read by real masters: pymodbus
with its payload decoder for every type and byte order they use, a small SunSpec reader for
the inverter, and mbpoll's 32-bit reads with and without -B. The expected values are the
ones each model file documents at its top, written out here again; a value that moves is
checked against the limits a real device of its kind keeps, and by the way it moves (energy
grows with the power, a speed ramps toward its set point, a temperature settles toward
its set point), never by exact samples."""
import math
import re
import shutil
import struct
import subprocess
import sys
import time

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
    of the value, an integer raw value as value / scale. A value (low, high) is a point
    that moves: it must lie within those limits."""
    for reference, kind, scale, value in points:
        table, address = divmod(reference - 1, 10000)
        got = decode(read(table, address, WIDTH[kind]), kind, order)
        if isinstance(value, tuple):
            # Give or take the rounding to the type.
            slack = 1e-3 if kind in ("f32", "f64") else abs(scale) / 2
            assert value[0] - slack <= got * scale <= value[1] + slack, (reference, order, got)
        elif kind == "f32":
            assert got == struct.unpack(">f", struct.pack(">f", value))[0], (reference, order)
        elif kind == "f64":
            assert got == value, (reference, order)
        else:
            assert got == round(value / scale), (reference, order)


def timed(read):
    """read() with the times just before and just after it: whatever the server computed
    for the read, it computed in between."""
    before = time.monotonic()
    value = read()
    return before, value, time.monotonic()


def assert_grew_with_power(first, last, grown, power):
    """grown Wh between the timed reads first and last (timed's triples) at a power in the
    limits power (W): those limits times the least and the most time between the reads,
    give or take the rounding to whole Wh."""
    (first_before, _, first_after), (last_before, _, last_after) = first, last
    assert power[0] * (last_before - first_after) / 3600 - 1 <= grown, grown
    assert grown <= power[1] * (last_after - first_before) / 3600 + 1, grown


def reader(master, unit):
    def read(table, address, count):
        call = master.read_input_registers if table == 3 else master.read_holding_registers
        return registers(call(address, count, slave=unit))
    return read


# ------------------------------------------------------------------ energy meter

# What a 3 x 230/400 V meter on a varying load may show: 230 V and 400 V +-2 %, 50 Hz
# +-0.05, the load between 7.1 and 9.7 kW with the currents and powers that go with it at a
# power factor of 0.975. The energy imported grows from its start; exports stay.
PHASE_V, LINE_V, HZ = (225.4, 234.6), (392.0, 408.0), (49.95, 50.05)
LOAD_W = (7100.0, 9700.0)
IMPORT_KWH = (15873.4, 15883.4)
METER = [
    (30001, "f32", 1, PHASE_V), (30003, "f32", 1, PHASE_V), (30005, "f32", 1, PHASE_V),
    (30007, "f32", 1, LINE_V), (30009, "f32", 1, LINE_V), (30011, "f32", 1, LINE_V),
    (30013, "f32", 1, (10.0, 15.0)), (30015, "f32", 1, (10.0, 15.0)),
    (30017, "f32", 1, (10.0, 15.0)), (30019, "f32", 1, (0.5, 1.5)),
    (30021, "f32", 1, (2200.0, 3400.0)), (30023, "f32", 1, (2200.0, 3400.0)),
    (30025, "f32", 1, (2200.0, 3400.0)), (30027, "f32", 1, LOAD_W),
    (30029, "f32", 1, (-2250.0, -1600.0)), (30031, "f32", 1, (7250.0, 9950.0)),
    (30033, "f32", 1, 0.975), (30035, "f32", 1, HZ),
    (30037, "f32", 1, IMPORT_KWH), (30039, "f32", 1, 312.7),
    (40001, "u32", 0.1, IMPORT_KWH), (40003, "u32", 0.1, 312.7),
    (40005, "i32", 1, LOAD_W), (40007, "i32", 1, (-2250.0, -1600.0)),
    (40009, "u64", 1, tuple(1000 * kwh for kwh in IMPORT_KWH)), (40013, "u64", 1, 312700),
    (40017, "f64", 1, IMPORT_KWH), (40021, "u16", 0.01, HZ), (40022, "i16", 0.001, 0.975),
]


def meter_floats(master, unit, order):
    """The 20 floats of input registers 30001-30040, in one read."""
    words = registers(master.read_input_registers(0, 40, slave=unit))
    return [decode(words[i:i + 2], "f32", order) for i in range(0, 40, 2)]


def test_energy_meter_in_each_of_its_four_byte_orders(start_simulator, client):
    from pymodbus.mei_message import ReadDeviceInformationRequest
    master = client(serve(start_simulator, "energy-meter.yaml"))
    for unit, order in enumerate(["ABCD", "CDAB", "BADC", "DCBA"], start=1):
        assert_points(reader(master, unit), METER, order)
        # data_format names the order.
        assert registers(master.read_holding_registers(100, 1, slave=unit)) == [unit - 1]
        # One read of the whole block adds up: the phases to the total, the total at the
        # power factor to the apparent power.
        floats = meter_floats(master, unit, order)
        power_l1, power_l2, power_l3, total, _, apparent, factor = floats[10:17]
        assert power_l1 + power_l2 + power_l3 == pytest.approx(total, rel=1e-4)
        assert apparent * factor == pytest.approx(total, rel=1e-4)
    # The four units play one meter: the same voltage, whatever the order, but for how far
    # it swung (0.31 V/s at most) between the reads.
    before, voltages, after = timed(lambda: [
        meter_floats(master, unit, order)[0]
        for unit, order in enumerate(["ABCD", "CDAB", "BADC", "DCBA"], start=1)])
    assert max(voltages) - min(voltages) <= 0.31 * (after - before) + 1e-3, voltages
    # Where the map has no point: exception 02.
    assert master.read_input_registers(40, 1, slave=1).exception_code == 2
    identification = master.execute(ReadDeviceInformationRequest(read_code=1, unit=4))
    assert identification.information == {0: b"Quorvel", 1: b"QEM-3", 2: b"2.1"}


def test_energy_meter_voltages_and_load_move_and_the_energy_grows_with_the_power(
        start_simulator, client):
    master = client(serve(start_simulator, "energy-meter.yaml"))

    def sample():
        floats = meter_floats(master, 1, "ABCD")
        wh = decode(registers(master.read_holding_registers(8, 4, slave=1)), "u64")
        return floats[0], floats[13], floats[18], wh

    samples = []
    for _ in range(8):
        samples.append(timed(sample))
        time.sleep(0.25)
    voltages, powers, kwhs, whs = zip(*(value for _, value, _ in samples))
    assert len(set(voltages)) > 1 and len(set(powers)) > 1, (voltages, powers)
    assert list(kwhs) == sorted(kwhs) and list(whs) == sorted(whs), (kwhs, whs)
    assert_grew_with_power(samples[0], samples[-1], whs[-1] - whs[0], LOAD_W)
    assert kwhs[-1] > kwhs[0]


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
# What a SunSpec reader makes of it (None: not implemented; (low, high): a value that moves,
# in the limits it keeps during a test). The AC power follows a day-long curve from 8250 W
# at start-up, rising; the currents, apparent, reactive and DC values and the temperatures go
# with it, the voltages and the frequency wander around 230 V and 50 Hz, and the energy
# grows from its start.
AC_POWER = (8250, 8300)
INVERTER = {
    "A": (36.0, 36.3), "AphA": (12.0, 12.1), "AphB": (11.97, 12.1), "AphC": (12.02, 12.1),
    "PPVphAB": (392.0, 408.0), "PPVphBC": (392.0, 408.0), "PPVphCA": (392.0, 408.0),
    "PhVphA": (225.4, 234.6), "PhVphB": (225.4, 234.6), "PhVphC": (225.4, 234.6),
    "W": AC_POWER, "Hz": (49.95, 50.07), "VA": (8290, 8340), "VAr": (-818, -813), "PF": 99.5,
    "WH": (48215730, 48225730), "DCA": (13.57, 13.66), "DCV": 620.5, "DCW": (8420, 8472),
    "TmpCab": (41.3, 41.4), "TmpSnk": (52.8, 53.0), "TmpTrns": None, "TmpOt": None, "St": 4,
    "StVnd": None, "Evt1": 0, "Evt2": 0, "EvtVnd1": 0, "EvtVnd2": None, "EvtVnd3": None,
    "EvtVnd4": None,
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
        if isinstance(expected, tuple):
            assert expected[0] - 1e-6 <= values[name] <= expected[1] + 1e-6, (name, values[name])
        else:
            assert values[name] == (None if expected is None else pytest.approx(expected)), name
    # The phase currents add up to the total, give or take their rounding.
    assert values["AphA"] + values["AphB"] + values["AphC"] == pytest.approx(values["A"],
                                                                            abs=0.03)


def test_sunspec_inverter_energy_grows_with_the_ac_power(start_simulator, client):
    master = client(serve(start_simulator, "solar-inverter.yaml"))

    def power_and_energy():
        words = registers(master.read_holding_registers(40084, 13, slave=1))  # W .. WH_SF
        return words[0], decode(words[10:12], "u32")

    first = timed(power_and_energy)
    time.sleep(1.5)
    last = timed(power_and_energy)
    (power, energy), (last_power, last_energy) = first[1], last[1]
    assert AC_POWER[0] <= power <= last_power <= AC_POWER[1]  # rising toward midday
    assert last_energy > energy
    assert_grew_with_power(first, last, last_energy - energy, AC_POWER)


# ------------------------------------------------------------------ drive

DRIVE = [
    (40002, "u16", 0.01, 35.0), (40003, "u16", 0.1, 5.0), (40004, "u16", 0.1, 8.0),
    (40102, "u16", 0.01, 35.0), (40103, "i16", 1, 1038), (40104, "u16", 0.1, 7.8),
    (40105, "u16", 0.1, 280.0), (40106, "u16", 0.1, (558.0, 566.0)), (40107, "i16", 0.01, 3.42),
    (40108, "i16", 0.1, 62.5), (40109, "i16", 0.1, 38.6), (40110, "u16", 1, 0),
    (40111, "u32", 1, 12873), (40113, "u32", 1, 48211),
]
RUN, REVERSE = 1 << 0, 1 << 1
READY, RUNNING, REVERSING, AT_SPEED, REMOTE = 1 << 0, 1 << 1, 1 << 2, 1 << 3, 1 << 6
# The output frequency ramps at 10 Hz/s (0 to 50 Hz in the acceleration time, 5.0 s); the
# speed is 29.6571 rpm per Hz. Status bits the control word sets come 0.5 s after it.
RAMP_HZ_PER_S, RPM_PER_HZ, STATUS_DELAY = 10.0, 29.6571, 0.5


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


def test_drive_speed_ramps_to_the_set_point_and_the_status_word_answers_the_control_word(
        start_simulator, client):
    master = client(serve(start_simulator, "drive.yaml"))

    def status():
        return registers(master.read_holding_registers(100, 1, slave=1))[0]

    def frequency_and_speed():
        return tuple(registers(master.read_holding_registers(101, 2, slave=1)))

    # Reverse at 25 Hz: the frequency falls from 35 Hz at no more than the ramp rate, never
    # past the set point, and settles on it; the speed goes with it.
    samples = [timed(frequency_and_speed)]
    assert samples[0][1] == (3500, 1038)
    written = time.monotonic()
    assert not master.write_registers(0, [RUN | REVERSE, 2500], slave=1).isError()
    samples.append(timed(frequency_and_speed))
    while samples[-1][1][0] != 2500 and time.monotonic() - written < 10:
        time.sleep(0.05)
        samples.append(timed(frequency_and_speed))
    for (before, (hz, _), _), (_, (next_hz, _), after) in zip(samples, samples[1:]):
        assert 2500 <= next_hz <= hz, samples
        assert hz - next_hz <= RAMP_HZ_PER_S * 100 * (after - before) + 1, samples
    assert all(abs(speed - hz / 100 * RPM_PER_HZ) <= 0.5 for _, (hz, speed), _ in samples)
    assert samples[-1][1] == (2500, round(25 * RPM_PER_HZ))
    # The reversing bit came on STATUS_DELAY after the write (it is long past by now).
    assert status() == READY | RUNNING | REVERSING | AT_SPEED | REMOTE

    # Stop: running and at speed go off at once; reversing, written 0, after the delay.
    assert not master.write_register(0, 0, slave=1).isError()
    stopped = time.monotonic()
    word = status()
    assert word & (RUNNING | AT_SPEED) == 0
    if time.monotonic() - stopped < STATUS_DELAY - 0.1:
        assert word & REVERSING
    time.sleep(STATUS_DELAY + 0.1)
    assert status() == READY | REMOTE

    # Run again: running and at speed come on after the delay.
    assert not master.write_register(0, RUN, slave=1).isError()
    started = time.monotonic()
    word = status()
    if time.monotonic() - started < STATUS_DELAY - 0.1:
        assert word == READY | REMOTE
    time.sleep(STATUS_DELAY + 0.1)
    assert status() == READY | RUNNING | AT_SPEED | REMOTE


# ------------------------------------------------------------------ temperature controller

CONTROLLER = [
    (30001, "i16", 0.1, (180.0, 182.4)), (30002, "i16", 0.1, 180.0), (30003, "u16", 0.1, 46.5),
    (30004, "i16", 0.1, (23.8, 24.8)), (30101, "f32", 1, (180.0, 182.4)),
    (30103, "f32", 1, 46.5),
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


# The process value settles toward the set point with a 60 s time constant; the working set
# point ramps toward it at the ramp rate, 5.0 C/min.
LAG_S, RAMP_C_PER_S = 60.0, 5.0 / 60


def test_temperature_controller_settles_toward_the_set_point_of_its_zone(start_simulator,
                                                                         client):
    master = client(serve(start_simulator, "temperature-controller.yaml"))

    def zones():
        """Process value and working set point of zones 2 and 3, in tenths."""
        return [tuple(registers(master.read_input_registers(0, 2, slave=unit)))
                for unit in (2, 3)]

    assert not master.write_register(0, 1955, slave=2).isError()
    samples = [timed(zones)]
    while time.monotonic() - samples[0][0] < 2:
        time.sleep(0.2)
        samples.append(timed(zones))
    first_before, [(pv2, wsp2), (pv3, wsp3)], first_after = samples[0]
    last_before, [(last_pv2, last_wsp2), (last_pv3, last_wsp3)], last_after = samples[-1]
    pv2s = [zone2[0] for _, (zone2, _), _ in samples]
    pv3s = [zone3[0] for _, (_, zone3), _ in samples]
    # Zone 2 heats toward 195.5 C, no faster than its lag lets it; zone 3 cools toward its
    # own 180.0 C.
    assert pv2s == sorted(pv2s) and last_pv2 > pv2 and last_pv2 < 1955, pv2s
    most = (1955 - pv2) * (1 - math.exp(-(last_after - first_before) / LAG_S))
    assert last_pv2 - pv2 <= most + 1, pv2s
    assert pv3s == sorted(pv3s, reverse=True) and last_pv3 >= 1800, pv3s
    # Zone 2's working set point ramps up at no more than its rate; zone 3's stays.
    assert wsp2 <= last_wsp2 <= wsp2 + RAMP_C_PER_S * 10 * (last_after - first_before) + 1
    assert last_wsp2 > 1800 and wsp3 == last_wsp3 == 1800


# ------------------------------------------------------------------ mbpoll and --check-model

def mbpoll(port, unit, kind, reference, count, big_endian):
    """The values mbpoll prints for one poll ("[3]: \t230.1" lines)."""
    args = ["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t", kind,
            "-r", str(reference), "-c", str(count), "-1", *(["-B"] if big_endian else []),
            LOCALHOST]
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr
    return re.findall(r"^\[\d+\]: \t(\S+)$", done.stdout, re.M)


# The numbers that move in the examples below and the README's, per model, as the README
# shows them (at start-up): where one is expected, what is printed must lie in its limits.
MOVING = {
    "energy-meter.yaml": {"230.1": PHASE_V, "229.8": PHASE_V, "231.2": PHASE_V,
                          "8388": LOAD_W, "-1910": (-2250, -1600)},
    "solar-inverter.yaml": {"8250": AC_POWER, "5001": (4996, 5006), "50.01": (49.96, 50.06),
                            "230.1": (227.8, 232.4), "48215730": INVERTER["WH"]},
    "drive.yaml": {},
    "temperature-controller.yaml": {"1824": (1800, 1824), "182.4": (180.0, 182.4)},
}
NUMBER = re.compile(r"(-?\d+(?:\.\d+)?)")


def same_lines(printed, expected, moving):
    """Whether printed lines read as the expected ones: the same words, the same numbers
    but those in moving, which must lie in their limits."""
    if len(printed) != len(expected):
        return False
    for got, want in zip(printed, expected):
        got_parts, want_parts = NUMBER.split(got), NUMBER.split(want)
        if len(got_parts) != len(want_parts):
            return False
        for i, (part, wanted) in enumerate(zip(got_parts, want_parts)):
            if i % 2 == 1 and wanted in moving:
                low, high = moving[wanted]
                if not low <= float(part) <= high:
                    return False
            elif part != wanted:
                return False
    return True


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
    moving = MOVING[model]
    assert same_lines(mbpoll(port, unit, kind, reference, len(values), big_endian), values,
                      moving)
    # The other word order shows other numbers: the model's order is the one that counts.
    assert not same_lines(mbpoll(port, unit, kind, reference, len(values), not big_endian),
                          values, moving)


@pytest.mark.parametrize("model", MODEL_FILES)
def test_check_model_accepts_each_shipped_model(kelvro_bin, model):
    done = subprocess.run([kelvro_bin, "--check-model", str(MODELS / model)],
                          capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(f"Model {MODELS / model}: ")
    assert "\n      moves: " in done.stdout  # every shipped model has values that move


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
        assert same_lines(shown(done.stdout), shown(printed), MOVING[model]), \
            (commands, done.stdout)
