"""Values that move, served to masters: waveforms stay in their bounds and change, a
counter per read counts each read, a walk keeps its limits, the random draws replay with
the seed the report names, a follow moves toward the set point a master wrote, reactions
set their targets at once or after their delay, and a moving point refuses writes. Then
every behaviour read over real time, a few models each played by one kelvro: the waves,
clocks, draws, walk, counter and copy against the moment the server computed them for,
and the integral, follows and reactions against the master's writes. Time is checked by
shape and bounds only, bounds taken from the master's clock around each request, so that
a slow machine widens them and never fails them."""
import math
import re
import struct
import time

from simulator import IpMaster, start_ip

MODEL = """addresses: wire
devices:
  - units: 1
    points:
      - {name: ramp, address: 0, table: input_registers, type: u16,
         behaviour: ramp from=100 to=200 period=2}
      - {name: wave, address: 1, table: input_registers, type: i16,
         behaviour: sine min=-50 max=50 period=3}
      - {name: reads, address: 2, table: input_registers, type: u16,
         behaviour: counter step=5 per=read}
      - {name: walk, address: 3, table: input_registers, type: u16,
         behaviour: walk start=500 min=490 max=510 step=4 period=0.05}
      - {name: draw, address: 4, table: input_registers, type: u32,
         behaviour: uniform min=0 max=4000000000 period=3600}
      - {name: setpoint, address: 0, table: holding_registers, type: u16, access: rw}
      - {name: speed, address: 1, table: holding_registers, type: u16,
         behaviour: follow of=setpoint lag=0.3}
      - {name: long_reads, address: 10, table: holding_registers, type: u32,
         long_register: true, behaviour: counter step=1 per=read}
      - {name: start, address: 0, table: coils, type: bool, access: rw,
         on_write: when=1 running=1 after=0.5; when=1 started=1}
      - {name: running, address: 1, table: coils, type: bool}
      - {name: started, address: 2, table: coils, type: bool}
"""


def serve(start_simulator, tmp_path, *args):
    path = tmp_path / "motion.yaml"
    path.write_text(MODEL)
    sim = start_ip(start_simulator, "tcp", "--model", str(path), *args)
    return sim, IpMaster("tcp", sim.port)


def registers(master, function, address, count):
    reply = master.request(1, struct.pack(">BHH", function, address, count))
    assert reply[:2] == bytes([function, 2 * count]), reply
    return struct.unpack(f">{count}H", reply[2:])


def inputs(master):
    """ramp, wave, reads, walk and draw, in one read."""
    ramp, wave, reads, walk, high, low = registers(master, 4, 0, 6)
    return ramp, struct.unpack(">h", struct.pack(">H", wave))[0], reads, walk, high << 16 | low


def coils(master, address, count):
    reply = master.request(1, struct.pack(">BHH", 1, address, count))
    assert reply[:2] == bytes([1, 1]), reply
    return [reply[2] >> i & 1 for i in range(count)]


def test_waveforms_counter_and_walk_move_within_bounds(start_simulator, tmp_path):
    _, master = serve(start_simulator, tmp_path)
    samples = []
    for _ in range(15):
        samples.append(inputs(master))
        time.sleep(0.1)
    master.close()
    ramps, waves, reads, walks, draws = zip(*samples)
    assert all(100 <= v <= 200 for v in ramps) and len(set(ramps)) > 1, ramps
    assert all(-50 <= v <= 50 for v in waves) and len(set(waves)) > 1, waves
    assert list(reads) == [5 * (i + 1) for i in range(len(samples))]
    assert all(490 <= v <= 510 for v in walks) and len(set(walks)) > 1, walks
    assert len(set(draws)) == 1  # one period of an hour: one draw


def model_seed(sim):
    return int(re.search(r"^Model seed: (\d+)$", sim.stdout, re.M).group(1))


def first_draw(start_simulator, tmp_path, *args):
    sim, master = serve(start_simulator, tmp_path, *args)
    draw = inputs(master)[4]
    master.close()
    sim.stop()
    return model_seed(sim), draw


def test_a_seed_replays_the_draws_and_the_report_names_it(start_simulator, tmp_path):
    chosen, draw = first_draw(start_simulator, tmp_path)
    assert first_draw(start_simulator, tmp_path, "--seed", str(chosen)) == (chosen, draw)
    seven = first_draw(start_simulator, tmp_path, "--seed", "7")
    assert seven == first_draw(start_simulator, tmp_path, "--seed", "7")
    assert seven[1] != draw or chosen == 7


def test_follow_moves_toward_the_written_set_point(start_simulator, tmp_path):
    _, master = serve(start_simulator, tmp_path)
    assert registers(master, 3, 0, 2) == (0, 0)
    assert master.request(1, struct.pack(">BHH", 6, 0, 1000)) == struct.pack(">BHH", 6, 0, 1000)
    speeds = []
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and (not speeds or speeds[-1] < 990):
        speeds.append(registers(master, 3, 1, 1)[0])
        time.sleep(0.05)
    master.close()
    assert speeds == sorted(speeds) and speeds[-1] >= 990 and speeds[-1] <= 1000, speeds
    assert len(set(speeds)) > 2, speeds


def test_a_write_sets_off_reactions_at_once_and_after_their_delay(start_simulator, tmp_path):
    _, master = serve(start_simulator, tmp_path)
    assert coils(master, 0, 3) == [0, 0, 0]
    written = time.monotonic()
    assert master.request(1, bytes.fromhex("05 0000 ff00")) == bytes.fromhex("05 0000 ff00")
    start, running, started = coils(master, 0, 3)
    early = time.monotonic() - written < 0.5
    assert (start, started) == (1, 1) and (running == 0 or not early)  # running after 0.5 s
    while coils(master, 1, 1) == [0]:
        assert time.monotonic() - written < 3
        time.sleep(0.05)
    assert time.monotonic() - written >= 0.5
    assert coils(master, 0, 3) == [1, 1, 1]
    master.close()


def test_a_moving_point_refuses_writes(start_simulator, tmp_path):
    _, master = serve(start_simulator, tmp_path)
    assert master.request(1, struct.pack(">BHH", 6, 1, 5)) == bytes([0x86, 2])
    assert master.request(1, struct.pack(">BHHBHH", 16, 0, 2, 4, 7, 7)) == bytes([0x90, 2])
    assert registers(master, 3, 0, 1) == (0,)  # nothing of the refused write was stored
    master.close()


def test_a_32_bit_register_counts_each_read_once(start_simulator, tmp_path):
    _, master = serve(start_simulator, tmp_path)
    for count in (1, 2, 3):
        assert master.request(1, bytes.fromhex("03 000A 0001")) == \
            bytes.fromhex("03 04") + struct.pack(">I", count)
    master.close()


def test_moving_values_are_kept_in_the_image_as_masters_read_them(start_simulator, tmp_path):
    image = tmp_path / "motion.img"
    _, master = serve(start_simulator, tmp_path, "--image", str(image))
    for _ in range(3):
        reads = registers(master, 4, 2, 1)
    master.close()
    # The image's layout (test_model_images.py): unit 1's input registers, address 2.
    with open(image, "rb") as f:
        f.seek(4096 + 1 * 5 * 2 * 65536 + 2 * 2 * 65536 + 2 * 2)
        assert struct.unpack("<H", f.read(2)) == reads == (15,)


# ------------------------------------------------------------------ every behaviour over time
#
# One model per group, one kelvro for it, read by a master in real time. Each read's window
# is the master's clock before it sent and after the reply came; `since` (a clock since
# start-up) is read in the same request as the other points, which are all computed for
# that one moment, so each value is checked against its behaviour at the moment the
# server took, within rounding: no check depends on how fast the machine answers.

FORMATS = {"u16": ">H", "i16": ">h", "u32": ">I", "f32": ">f", "f64": ">d"}


class Point:
    def __init__(self, name, kind, behaviour=None, extra=""):
        self.name, self.kind, self.behaviour, self.extra = name, kind, behaviour, extra

    @property
    def width(self):
        """Registers taken; bit points share the register at their address."""
        return 0 if self.kind == "bit" else struct.calcsize(FORMATS[self.kind]) // 2

    def yaml(self, table, address):
        moves = f", behaviour: {self.behaviour}" if self.behaviour else ""
        return (f"      - {{name: {self.name}, table: {table}, address: {address},"
                f" type: {self.kind}{self.extra}{moves}}}\n")


def model_of(tables):
    """A one-unit wire model from {table: [Point]}, each table's points from address 0 on
    (bit points of a register first); the address of each point by name."""
    text, where = "addresses: wire\ndevices:\n  - units: 1\n    points:\n", {}
    for table, points in tables.items():
        address = 0
        for point in points:
            text += point.yaml(table, address)
            where[point.name] = address
            address += point.width if table.endswith("registers") else 1
    return text, where


def decode(points, words):
    values, at = {}, 0
    for point in points:
        raw = struct.pack(f">{point.width}H", *words[at:at + point.width])
        values[point.name] = struct.unpack(FORMATS[point.kind], raw)[0]
        at += point.width
    return values


class Run:
    """A kelvro playing model text, the master's clock window around its start-up
    (started_before, started_after) and a master."""

    def __init__(self, start_simulator, tmp_path, text, *args):
        path = tmp_path / "group.yaml"
        path.write_text(text)
        self.started_before = time.monotonic()
        self.sim = start_ip(start_simulator, "tcp", "--model", str(path), *args)
        self.started_after = time.monotonic()
        self.master = IpMaster("tcp", self.sim.port)

    def timed(self, pdu):
        """The reply to pdu and the master's clock window around it."""
        sent = time.monotonic()
        reply = self.master.request(1, pdu)
        return reply, sent, time.monotonic()

    def read(self, function, address, count):
        reply, sent, received = self.timed(struct.pack(">BHH", function, address, count))
        assert reply[:2] == bytes([function, 2 * count]), reply
        return struct.unpack(f">{count}H", reply[2:]), sent, received

    def write(self, address, value):
        pdu = struct.pack(">BHH", 6, address, value)
        reply, sent, received = self.timed(pdu)
        assert reply == pdu
        return sent, received


def elapsed(window, sent, received):
    """The least and most seconds from a write, by its window, to a read, by its window."""
    return sent - window[1], received - window[0]


def frac(x):
    return x - math.floor(x)


TIMED = [
    Point("since", "f64", "clock since=start"),
    Point("unix", "u32", "clock"),
    Point("saw", "u16", "ramp from=0 to=1000 period=2"),
    Point("triangle", "u16", "ramp from=0 to=1000 period=3 shape=triangle"),
    Point("fall", "u16", "ramp from=1000 to=0 period=2"),
    Point("sine", "i16", "sine min=-1000 max=1000 period=4 phase=0.25"),
    Point("square", "u16", "square low=10 high=20 period=1 duty=0.25"),
    Point("uniform", "u16", "uniform min=100 max=200 period=0.5"),
    Point("walk", "u16", "walk start=500 min=480 max=520 step=3 period=0.1"),
    Point("counter", "u16", "counter step=5 period=0.3 wrap=25", ", value: 10"),
    Point("copy", "f32", "copy of=saw scale=0.5 offset=-3"),
    Point("wall", "f64", "clock"),
    Point("of_day", "f64", "ramp from=0 to=86400 period=86400 since=unix"),
]
TIMED_MODEL, _ = model_of({"input_registers": TIMED})
TIMED_WORDS = sum(point.width for point in TIMED)

# The value of each wave s seconds after start-up, as the behaviour defines it.
WAVES = {
    "saw": lambda s: 1000 * frac(s / 2),
    "triangle": lambda s: 1000 * (2 * frac(s / 3) if frac(s / 3) < 0.5 else 2 - 2 * frac(s / 3)),
    "fall": lambda s: 1000 - 1000 * frac(s / 2),
    "sine": lambda s: -1000 + 2000 * (1 + math.sin(2 * math.pi * (frac(s / 4) + 0.25))) / 2,
    "square": lambda s: 20 if frac(s) >= 0.75 else 10,
    "counter": lambda s: 10 + 5 * (math.floor(s / 0.3) % 4),
}
NEAR = 0.001  # s: a value at a wave's step may be either side of it
ROUNDING = 2  # raw counts


def sample_timed(run, at_least, enough=lambda samples: True):
    """Reads every point of TIMED in one request, again and again for at_least seconds and
    until enough(samples) (at most 30 s): samples of (values, sent, received, wall time
    before, wall time after)."""
    samples, begun = [], time.monotonic()
    while time.monotonic() - begun < at_least or not enough(samples):
        if time.monotonic() - begun > 30:
            break
        wall = time.time()
        words, sent, received = run.read(4, 0, TIMED_WORDS)
        samples.append((decode(TIMED, words), sent, received, wall, time.time()))
        time.sleep(0.02)
    return samples


def covered(samples):
    """Whether the samples have seen every shape worth seeing: both square levels, every
    counter value, a ramp's drop, and draws and walks that changed."""
    series = {name: [values[name] for values, *_ in samples] for name in ("square", "counter",
                                                                          "uniform", "walk")}
    saw = [values["saw"] for values, *_ in samples]
    return (set(series["square"]) == {10, 20} and set(series["counter"]) == {10, 15, 20, 25}
            and len(set(series["uniform"])) > 1 and len(set(series["walk"])) > 1
            and any(b < a for a, b in zip(saw, saw[1:])))


def test_each_behaviour_of_the_time_keeps_its_shape_as_read(start_simulator, tmp_path):
    run = Run(start_simulator, tmp_path, TIMED_MODEL)
    samples = sample_timed(run, 4.5, covered)
    run.master.close()
    assert covered(samples), samples
    since = [values["since"] for values, *_ in samples]
    assert since == sorted(since) and len(set(since)) == len(since)
    for values, sent, received, wall_before, wall_after in samples:
        s = values["since"]
        # The time since start-up lies within the master's window of start-up and read.
        assert sent - run.started_after - NEAR <= s <= received - run.started_before + NEAR
        assert math.floor(wall_before) - 1 <= values["unix"] <= wall_after + 1
        for name, wave in WAVES.items():
            expected = [wave(s - NEAR), wave(s), wave(s + NEAR)]
            assert min(expected) - ROUNDING <= values[name] <= max(expected) + ROUNDING, \
                (name, s, values[name])
        assert values["copy"] == values["saw"] * 0.5 - 3
        # A wave since=unix counts from the epoch: this ramp is the second of the UTC day.
        assert abs(values["of_day"] - values["wall"] % 86400) < 0.01 or \
            values["of_day"] < 0.01, values
        assert 100 <= values["uniform"] <= 200 and 480 <= values["walk"] <= 520
    # A draw holds through its period; a walk takes at most one step of 3 per period.
    for (a, *_), (b, *_) in zip(samples, samples[1:]):
        periods = math.floor(b["since"] / 0.5) - math.floor(a["since"] / 0.5)
        assert periods > 0 or a["uniform"] == b["uniform"], (a, b)
        steps = math.floor(b["since"] / 0.1) - math.floor(a["since"] / 0.1)
        assert abs(b["walk"] - a["walk"]) <= 3 * steps + (steps > 0), (a, b)
    first = samples[0][0]
    assert first["since"] >= 0.1 or first["walk"] == 500


def test_a_seeded_run_replays_its_draws_period_by_period(start_simulator, tmp_path):
    def draws(seed):
        run = Run(start_simulator, tmp_path, TIMED_MODEL, "--seed", str(seed))
        # Up to 3 s after start-up in both runs, so that they share their periods up to there.
        samples = sample_timed(run, 1, lambda got: got and got[-1][0]["since"] >= 3)
        run.master.close()
        run.sim.stop()
        return ({math.floor(v["since"] / 0.5): v["uniform"] for v, *_ in samples},
                {math.floor(v["since"] / 0.1): v["walk"] for v, *_ in samples})

    uniform, walk = draws(7)
    again_uniform, again_walk = draws(7)
    shared = uniform.keys() & again_uniform.keys()
    assert len(shared) >= 2
    assert all(uniform[k] == again_uniform[k] for k in shared)
    shared = walk.keys() & again_walk.keys()
    assert len(shared) >= 5
    assert all(walk[k] == again_walk[k] for k in shared)


# Sources a master writes: an integral of a power, a follow by rate and by lag, and a copy.
DRIVEN = [
    Point("power", "u16", extra=", access: rw"),
    Point("energy", "f32", "integral of=power scale=0.5"),
    Point("setpoint", "u16", extra=", access: rw"),
    Point("speed", "f32", "follow of=setpoint rate=500"),
    Point("lagged", "f32", "follow of=setpoint lag=0.5"),
    Point("scaled", "f32", "copy of=setpoint scale=0.1 offset=-5"),
]
DRIVEN_MODEL, DRIVEN_AT = model_of({"holding_registers": DRIVEN})
SLACK = 0.01  # float32 rounding of the values checked


def read_driven(run):
    words, sent, received = run.read(3, 0, sum(point.width for point in DRIVEN))
    return decode(DRIVEN, words), sent, received


def test_integral_follow_and_copy_track_what_a_master_writes(start_simulator, tmp_path):
    run = Run(start_simulator, tmp_path, DRIVEN_MODEL)
    values, _, _ = read_driven(run)
    assert (values["energy"], values["speed"], values["lagged"]) == (0, 0, 0)
    powered = run.write(DRIVEN_AT["power"], 100)
    raised = run.write(DRIVEN_AT["setpoint"], 1000)

    speeds = []
    while not speeds or speeds[-1] < 1000:
        values, sent, received = read_driven(run)
        shortest, longest = elapsed(raised, sent, received)
        assert longest < 10, speeds
        # energy = 0.5 * 100 W * the seconds since the write; speed at 500 per second, the
        # lag 1 - e^(-t / 0.5) of the way; the copy exact.
        low, high = elapsed(powered, sent, received)
        assert 50 * low - SLACK <= values["energy"] <= 50 * high + SLACK, (values, low, high)
        assert min(1000, 500 * shortest) - SLACK <= values["speed"] <= \
            min(1000, 500 * longest) + SLACK, (values, shortest, longest)
        assert 1000 * (1 - math.exp(-shortest / 0.5)) - SLACK <= values["lagged"] <= \
            1000 * (1 - math.exp(-longest / 0.5)) + SLACK, (values, shortest, longest)
        assert values["scaled"] == struct.unpack(">f", struct.pack(">f", 95))[0]
        speeds.append(values["speed"])
        time.sleep(0.05)
    assert speeds == sorted(speeds) and len(set(speeds)) > 2, speeds

    # With the power off the energy holds what it reached, in proportion to the time on.
    unpowered = run.write(DRIVEN_AT["power"], 0)
    held = read_driven(run)[0]["energy"]
    time.sleep(0.2)
    assert read_driven(run)[0]["energy"] == held
    low, high = elapsed(powered, *unpowered)
    assert 50 * low - SLACK <= held <= 50 * high + SLACK, (held, low, high)

    # Down to 200: the speed falls at no more than its rate.
    lowered = run.write(DRIVEN_AT["setpoint"], 200)
    while True:
        values, sent, received = read_driven(run)
        shortest, longest = elapsed(lowered, sent, received)
        assert max(200, 1000 - 500 * longest) - SLACK <= values["speed"] <= \
            max(200, 1000 - 500 * shortest) + SLACK, (values, shortest, longest)
        if values["speed"] == 200:
            break
        assert longest < 10
        time.sleep(0.05)
    run.master.close()


# Reactions on the bits of a control register: run (bit 0) switches the motor, reset
# (bit 3) restarts a counter at once, preset (bit 4) sets it to 100 half a second later.
REACTING = {
    "holding_registers": [
        Point("run", "bit", extra=", bit: 0, access: rw, on_write: when=1 motor=1; when=0 motor=0"),
        Point("reset", "bit", extra=", bit: 3, access: rw, on_write: when=1 pulses=0"),
        Point("preset", "bit", extra=", bit: 4, access: rw, on_write: when=1 pulses=100 after=0.5"),
    ],
    "discrete_inputs": [Point("motor", "bool")],
    "input_registers": [Point("pulses", "u16", "counter step=1 period=0.05")],
}
PULSE = 0.05


def test_reactions_on_bits_of_a_register_switch_and_restart_a_counter(start_simulator,
                                                                     tmp_path):
    run = Run(start_simulator, tmp_path, model_of(REACTING)[0])

    def motor():
        reply, _, _ = run.timed(bytes.fromhex("02 0000 0001"))
        return reply[2] & 1

    def pulses():
        (value,), sent, received = run.read(4, 0, 1)
        return value, sent, received

    def counted(window, sent, received):
        """The least and most periods of the counter between a write's window and a read's
        (a restarted counter steps at the boundaries of the periods counted from start-up)."""
        shortest, longest = elapsed(window, sent, received)
        return math.floor(shortest / PULSE), math.floor(longest / PULSE) + 1

    assert motor() == 0
    run.write(0, 0x0001)  # run=1
    assert motor() == 1
    while pulses()[0] < 20:
        time.sleep(0.05)
    # run=0 and reset=1 in one write: the motor stops, the counter starts again from 0.
    reset = run.write(0, 0x0008)
    assert motor() == 0
    value, sent, received = pulses()
    low, high = counted(reset, sent, received)
    assert low <= value <= high, (value, low, high)
    # A mask write (FC 22) that sets only bit 0 starts the motor again.
    assert run.timed(bytes.fromhex("16 0000 fffe 0001"))[0] == bytes.fromhex("16 0000 fffe 0001")
    assert motor() == 1
    # preset=1: pulses is 100 from half a second after the write and counts on from there.
    preset = run.write(0, 0x0011)
    value, sent, received = pulses()
    if received - preset[0] < 0.5:  # not yet: still counting from the reset
        low, high = counted(reset, sent, received)
        assert low <= value <= high, (value, low, high)
    time.sleep(0.7)
    value, sent, received = pulses()
    low, high = counted((preset[0] + 0.5, preset[1] + 0.5), sent, received)
    assert 100 + low <= value <= 100 + high, (value, low, high)
    run.master.close()
