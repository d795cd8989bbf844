"""Image files and values files with a device model (--model): the model's tables serve from
an image of format version 2, what a master writes persists across restarts, --load and
--apply write through the model, and an image of the other version is refused.

The version 2 layout is written out here again from the documentation, so that the test
checks the simulator's offsets rather than reuses them.
"""
import hashlib
import struct
import subprocess

import pytest

from simulator import SHUTDOWN, IpMaster, Simulator, free_port, start_ip

HEADER_SIZE = 4096
ARRAY_SIZE = 2 * 65536
UNIT_SIZE = 5 * ARRAY_SIZE
FILE_SIZE = HEADER_SIZE + 256 * UNIT_SIZE
HEADER = struct.pack("<8s6I", b"KELVIMG\0", 2, 4096, 256, UNIT_SIZE, 5, 65536)
COILS, DISCRETE, INPUT, HOLDING, LONG = range(5)

# Units 1 and 2 play one device; a 32-bit long register at holding register 10.
MODEL = """\
addresses: wire
devices:
  - units: 1-2
    points:
      - {name: setpoint, table: holding_registers, address: 0, type: u16, access: rw,
         value: 100}
      - {name: total, table: holding_registers, address: 10, type: u32, access: rw,
         long_register: true, value: 305419896}
      - {name: level, table: input_registers, address: 5, type: i16, value: -3}
      - {name: pump, table: coils, address: 3, type: bool, access: rw, value: 1}
      - {name: door, table: discrete_inputs, address: 0, type: bool, value: 1}
"""

READ_TOTAL = bytes.fromhex("03 000A 0001")  # one 32-bit register: four bytes


def word_at(path, unit, array, address):
    with open(path, "rb") as f:
        f.seek(HEADER_SIZE + unit * UNIT_SIZE + array * ARRAY_SIZE + 2 * address)
        return struct.unpack("<H", f.read(2))[0]


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest() if path.exists() else None


def run_tool(kelvro_bin, *args):
    return subprocess.run([kelvro_bin, *args], capture_output=True, text=True, timeout=30)


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "device.yaml"
    path.write_text(MODEL)
    return path


@pytest.fixture
def serve(start_simulator, model):
    """A MODBUS/TCP simulator playing the model, and a raw master connected to it."""
    masters = []

    def start(*args):
        sim = start_ip(start_simulator, "tcp", "--model", str(model), *args)
        master = IpMaster("tcp", sim.port)
        masters.append(master)
        return sim, master
    yield start
    for master in masters:
        master.close()


def refused_start_up(kelvro_bin, args, error):
    sim = Simulator(kelvro_bin, ["-p", str(free_port()), *args])
    assert sim.wait_exit() == 1
    assert sim.stderr == error
    assert sim.stdout.endswith("\n" + SHUTDOWN)
    assert "Server started up successfully." not in sim.stdout


def test_master_writes_persist_across_restarts(kelvro_bin, serve, tmp_path):
    image = tmp_path / "model.img"
    sim, master = serve("--image", str(image))
    # A new image starts from the model's start values, in the documented places.
    assert image.stat().st_size == FILE_SIZE
    assert image.stat().st_blocks * 512 < 1 << 20
    assert image.read_bytes()[:HEADER_SIZE] == HEADER.ljust(HEADER_SIZE, b"\0")
    assert word_at(image, 2, HOLDING, 0) == 100
    assert (word_at(image, 1, HOLDING, 10), word_at(image, 1, LONG, 10)) == (0x1234, 0x5678)
    assert word_at(image, 1, INPUT, 5) == 0xFFFD
    assert (word_at(image, 1, COILS, 3), word_at(image, 1, DISCRETE, 0)) == (1, 1)

    assert master.request(1, bytes.fromhex("06 0000 022B")) == bytes.fromhex("06 0000 022B")
    assert master.request(1, bytes.fromhex("10 000A 0001 04 CAFEF00D")) == bytes.fromhex(
        "10 000A 0001")
    assert master.request(1, bytes.fromhex("05 0003 0000")) == bytes.fromhex("05 0003 0000")
    sim.proc.kill()
    assert sim.wait_exit() == -9
    assert word_at(image, 1, HOLDING, 0) == 555
    assert (word_at(image, 1, HOLDING, 10), word_at(image, 1, LONG, 10)) == (0xCAFE, 0xF00D)

    # Restarted on the image: what the master wrote is served, not the start values.
    _, master = serve("--image", str(image))
    assert master.request(1, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 022B")
    assert master.request(1, READ_TOTAL) == bytes.fromhex("03 04 CAFEF00D")
    assert master.request(1, bytes.fromhex("01 0003 0001")) == bytes.fromhex("01 01 00")
    assert master.request(2, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 0064")

    exported = run_tool(kelvro_bin, "--export-image", str(image))
    assert (exported.returncode, exported.stderr) == (0, "")
    lines = exported.stdout.splitlines()
    assert lines[0].startswith("# UNIT coil|discrete|input|holding|long ")
    assert lines[1:6] == ["1 discrete 1 1", "1 input 6 65533", "1 holding 1 555",
                          "1 holding 11 51966", "1 long 11 61453"]
    assert "2 coil 4 1" in lines


@pytest.mark.parametrize("with_image", [False, True], ids=["memory", "image"])
def test_load_writes_through_the_model(serve, tmp_path, with_image):
    values = tmp_path / "seed.txt"
    values.write_text("1 reg 1 7\n1 holding 11 0x0102\n1 long 11 0x0304\n1 input 6 -9\n"
                      "2 bit 4 0\n2 discrete 1 0\n")
    args = ["--load", str(values)]
    if with_image:
        args += ["--image", str(tmp_path / "model.img")]
    _, master = serve(*args)
    assert master.request(1, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 0007")
    assert master.request(1, READ_TOTAL) == bytes.fromhex("03 04 01020304")
    assert master.request(1, bytes.fromhex("04 0005 0001")) == bytes.fromhex("04 02 FFF7")
    assert master.request(2, bytes.fromhex("01 0003 0001")) == bytes.fromhex("01 01 00")
    assert master.request(2, bytes.fromhex("02 0000 0001")) == bytes.fromhex("02 01 00")
    # The start values of what no line names.
    assert master.request(2, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 0064")


# (values file text, line, what is wrong)
REFUSED_LINES = [
    ("1 holding 1 5\n1 holding 1-2 5\n", 2, "unit 1 has no holding register at reference 2"),
    ("1 input 5 1\n", 1, "unit 1 has no input register at reference 5"),
    ("1 long 1 1\n", 1, "unit 1 has no long register at reference 1"),
    ("2 coil 4 1 1\n", 1, "unit 2 has no coil at reference 5"),
    ("3 coil 1 1\n", 1, "unit 3 is not played by the model, and kind coil is for a model's tables"),
    ("1 holdings 1 1\n", 1,
     "unknown kind holdings (reg, bit, coil, discrete, input, holding or long)"),
]


@pytest.mark.parametrize("text, line, problem", REFUSED_LINES)
def test_load_line_where_the_model_has_no_point_is_refused(
        kelvro_bin, model, tmp_path, text, line, problem):
    image, values = tmp_path / "model.img", tmp_path / "seed.txt"
    values.write_text(text)
    refused_start_up(kelvro_bin, ["--model", str(model), "--image", str(image),
                                  "--load", str(values)], f"{values}:{line}: {problem}!\n")
    assert not image.exists()


def test_image_of_the_other_version_is_refused_and_left_as_it_was(kelvro_bin, model, tmp_path):
    default, separate = tmp_path / "default.img", tmp_path / "model.img"
    assert run_tool(kelvro_bin, "--image", str(default), "--apply", "/dev/null").returncode == 0
    assert run_tool(kelvro_bin, "--model", str(model), "--image", str(separate),
                    "--apply", "/dev/null").returncode == 0
    before = digest(default), digest(separate)
    refused_start_up(kelvro_bin, ["--model", str(model), "--image", str(default)],
                     f"{default}: image format version 1 holds the default image's shared tables;"
                     " a model needs version 2!\n")
    refused_start_up(kelvro_bin, ["--image", str(separate)],
                     f"{separate}: image format version 2 holds a model's separate tables; "
                     "without --model the default image needs version 1!\n")
    assert (digest(default), digest(separate)) == before


def test_apply_with_and_without_the_model(kelvro_bin, model, serve, tmp_path):
    image, values = tmp_path / "model.img", tmp_path / "change.txt"
    # With the model: a new image of version 2, its start values, then the lines.
    values.write_text("2 holding 1 9\n")
    result = run_tool(kelvro_bin, "--model", str(model), "--image", str(image),
                      "--apply", str(values))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert word_at(image, 1, HOLDING, 0) == 100
    assert word_at(image, 2, HOLDING, 0) == 9
    # A unit that the model does not play has no table to write.
    values.write_text("3 reg 1 9\n")
    result = run_tool(kelvro_bin, "--model", str(model), "--image", str(image),
                      "--apply", str(values))
    assert (result.returncode, result.stderr) == (
        1, f"{values}:1: unit 3 is not played by the model!\n")
    # Without it: the arrays as the kinds name them, into the running simulator's image.
    _, master = serve("--image", str(image))
    values.write_text("1 reg 1 42\n1 long 11 0xBEEF\n")
    result = run_tool(kelvro_bin, "--image", str(image), "--apply", str(values))
    assert (result.returncode, result.stderr) == (0, "")
    assert master.request(1, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 002A")
    assert master.request(1, READ_TOTAL) == bytes.fromhex("03 04 1234BEEF")
