"""Values that move, served to masters: waveforms stay in their bounds and change, a
counter per read counts each read, a walk keeps its limits, the random draws replay with
the seed the report names, a follow moves toward the set point a master wrote, reactions
set their targets at once or after their delay, and a moving point refuses writes. Time
is checked by shape and bounds only."""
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
