"""Data images end to end: image files (--image), values files (--load) and the tools that
serve nothing (--export-image, --apply).

The image layout is written out here again, from the documentation, so that a script
reading or changing a value checks the simulator's offsets rather than reuses them.
"""
import hashlib
import os
import struct
import subprocess
import tempfile

import pytest

from simulator import SHUTDOWN, IpMaster, Simulator, free_port, start_ip

HEADER_SIZE = 4096
UNIT_SIZE = 196608
BITS_OFFSET = 131072
FILE_SIZE = HEADER_SIZE + 256 * UNIT_SIZE
HEADER = struct.pack("<8s6I", b"KELVIMG\0", 1, 4096, 256, 196608, 65536, 65536)
NOBODY = 65534


# --- The ten-line script of the documentation --------------------------------------------

def register_offset(unit, ref):
    return HEADER_SIZE + unit * UNIT_SIZE + 2 * (ref - 1)


def bit_offset(unit, ref):
    return HEADER_SIZE + unit * UNIT_SIZE + BITS_OFFSET + (ref - 1)


def read_register(path, unit, ref):
    with open(path, "rb") as f:
        f.seek(register_offset(unit, ref))
        return struct.unpack("<H", f.read(2))[0]


def write_register(path, unit, ref, value):
    with open(path, "r+b") as f:
        f.seek(register_offset(unit, ref))
        f.write(struct.pack("<H", value))


def read_bit(path, unit, ref):
    with open(path, "rb") as f:
        f.seek(bit_offset(unit, ref))
        return f.read(1)[0]


# --- Helpers ------------------------------------------------------------------------------

def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest() if path.exists() else None


def run_tool(kelvro_bin, *args):
    return subprocess.run([kelvro_bin, *args], capture_output=True, text=True, timeout=30)


@pytest.fixture
def tcp_sim(start_simulator):
    return lambda *args: start_ip(start_simulator, "tcp", *args)


def refused_start_up(kelvro_bin, image, values, error):
    """Starts a simulator on image with values, which must fail with error before serving."""
    sim = Simulator(kelvro_bin, ["-p", str(free_port()), "--image", str(image),
                                 "--load", str(values)])
    assert sim.wait_exit() == 1
    assert sim.stderr == error
    assert sim.stdout.endswith("\n" + SHUTDOWN)
    assert "Server started up successfully." not in sim.stdout


SEED = """\
# unit kind reference values
1 reg 1 100 0x1F -1 65535
1 reg 10-19 7      # a range takes one value
1 bit 5-8 1
1 bit 6 0
2 reg 65536 0xBEEF\t
\r
200 bit 1 1 0 1\r
"""


# --- Loading and serving ------------------------------------------------------------------

@pytest.mark.parametrize("with_image", [False, True], ids=["memory", "image"])
def test_loaded_values_are_served_on_every_kind_of_table(tcp_sim, client, tmp_path, with_image):
    values = tmp_path / "seed.txt"
    values.write_text(SEED)
    args = ["--load", str(values)]
    if with_image:
        args += ["--image", str(tmp_path / "dev.img")]
    sim = tcp_sim(*args)
    c = client(sim)
    assert c.read_holding_registers(0, 4, slave=1).registers == [100, 31, 65535, 65535]
    assert c.read_input_registers(9, 11, slave=1).registers == [7] * 10 + [0]
    assert c.read_coils(4, 5, slave=1).bits[:5] == [True, False, True, True, False]
    assert c.read_discrete_inputs(0, 3, slave=200).bits[:3] == [True, False, True]
    assert c.read_holding_registers(65535, 1, slave=2).registers == [0xBEEF]
    # Files 3 and 4 are the holding registers: record 0 is reference 1.
    master = IpMaster("tcp", sim.port)
    try:
        assert master.request(1, bytes.fromhex("14 07 06 0004 0000 0002")) == bytes.fromhex(
            "14 06 05 06 0064 001F")
    finally:
        master.close()
    # Other units start at zero.
    assert c.read_holding_registers(0, 1, slave=3).registers == [0]


def test_new_image_is_sparse_with_the_documented_header(tcp_sim, tmp_path):
    image = tmp_path / "dev.img"
    tcp_sim("--image", str(image))
    assert image.stat().st_size == FILE_SIZE
    assert image.stat().st_blocks * 512 < 1 << 20
    data = image.read_bytes()
    assert data[:HEADER_SIZE] == HEADER.ljust(HEADER_SIZE, b"\0")
    assert not any(data[HEADER_SIZE:])


def test_written_values_survive_sigkill_and_are_served_after_a_restart(
        tcp_sim, client, tmp_path):
    image = tmp_path / "dev.img"
    sim = tcp_sim("--image", str(image))
    c = client(sim)
    assert not c.write_registers(99, [1234, 0xFFFF], slave=17).isError()
    assert not c.write_coils(0, [False, True], slave=255).isError()
    sim.proc.kill()
    assert sim.wait_exit() == -9
    # The reply had left, so the values were in the file's pages.
    assert read_register(image, 17, 100) == 1234
    assert read_register(image, 17, 101) == 0xFFFF
    assert read_bit(image, 255, 2) == 1

    c = client(tcp_sim("--image", str(image)))
    assert c.read_holding_registers(99, 2, slave=17).registers == [1234, 0xFFFF]
    assert c.read_coils(0, 2, slave=255).bits[:2] == [False, True]


def test_a_script_and_a_master_see_each_others_values_live(tcp_sim, client, tmp_path):
    image = tmp_path / "dev.img"
    sim = tcp_sim("--image", str(image))
    c = client(sim)
    assert c.read_holding_registers(41, 1, slave=3).registers == [0]
    write_register(image, 3, 42, 4242)
    assert c.read_holding_registers(41, 1, slave=3).registers == [4242]
    assert not c.write_register(42, 77, slave=3).isError()
    assert read_register(image, 3, 43) == 77


def test_two_simulators_serve_one_image_over_two_transports(start_simulator, client, tmp_path):
    image = str(tmp_path / "dev.img")
    tcp = start_ip(start_simulator, "tcp", "--image", image)
    udp = start_ip(start_simulator, "udp", "--image", image)
    assert not client(tcp).write_registers(9, [11, 22], slave=8).isError()
    master = IpMaster("udp", udp.port)
    try:
        assert master.request(8, bytes.fromhex("03 0009 0002")) == bytes.fromhex("03 04 000B 0016")
    finally:
        master.close()


def test_apply_changes_what_a_running_simulator_serves(kelvro_bin, tcp_sim, client, tmp_path):
    image, values = tmp_path / "dev.img", tmp_path / "change.txt"
    c = client(tcp_sim("--image", str(image)))
    values.write_text("9 reg 5 555\n9 bit 1-3 1\n")
    result = run_tool(kelvro_bin, "--image", str(image), "--apply", str(values))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert c.read_holding_registers(4, 1, slave=9).registers == [555]
    assert c.read_coils(0, 4, slave=9).bits[:4] == [True, True, True, False]


def test_export_then_load_round_trips(kelvro_bin, tcp_sim, client, tmp_path):
    first, second = tmp_path / "first.img", tmp_path / "second.img"
    seed = tmp_path / "seed.txt"
    # Long runs split over lines, values that read as negative, bits up to the last one.
    seed.write_text("0 reg 1-25 0x8001\n4 reg 65530 1 2 3 4 5 6 7\n4 bit 65535-65536 1\n"
                    "255 bit 1 1\n255 reg 40 -2\n")
    assert run_tool(kelvro_bin, "--image", str(first), "--apply", str(seed)).returncode == 0
    exported = run_tool(kelvro_bin, "--export-image", str(first))
    assert exported.returncode == 0 and exported.stderr == ""
    lines = exported.stdout.splitlines()
    assert lines[0].startswith("#")
    assert "4 bit 65535-65536 1" in lines and "255 reg 40 65534" in lines

    (tmp_path / "exported.txt").write_text(exported.stdout)
    c = client(tcp_sim("--image", str(second), "--load", str(tmp_path / "exported.txt")))
    assert c.read_holding_registers(65529, 7, slave=4).registers == [1, 2, 3, 4, 5, 6, 7]
    assert first.read_bytes() == second.read_bytes()
    assert run_tool(kelvro_bin, "--export-image", str(second)).stdout == exported.stdout


# --- Refused images and values files ------------------------------------------------------

def _image_with(tmp_path, change):
    image = tmp_path / "dev.img"
    data = bytearray(HEADER.ljust(HEADER_SIZE, b"\0"))
    change(data)
    image.write_bytes(bytes(data))
    os.truncate(image, FILE_SIZE if len(data) == HEADER_SIZE else len(data))
    return image


BAD_IMAGES = [
    ("wrong magic", lambda d: d.__setitem__(slice(0, 8), b"KELVIMX\0"),
     "not a kelvro image (wrong magic)"),
    ("version 2", lambda d: d.__setitem__(slice(8, 12), struct.pack("<I", 2)),
     "image format version 2 is not supported (this kelvro reads version 1)"),
    ("other layout", lambda d: d.__setitem__(slice(20, 24), struct.pack("<I", 4096)),
     "unexpected layout in the header"),
    ("wrong size", lambda d: d.extend(b"\0" * 10),
     "wrong size 4106 bytes (an image has 50335744)"),
]


@pytest.mark.parametrize("change, problem", [c[1:] for c in BAD_IMAGES],
                         ids=[c[0] for c in BAD_IMAGES])
def test_bad_image_fails_the_start_up_and_stays_untouched(kelvro_bin, tmp_path, change, problem):
    image = _image_with(tmp_path, change)
    before = digest(image)
    values = tmp_path / "seed.txt"
    values.write_text("1 reg 1 5\n")
    refused_start_up(kelvro_bin, image, values, f"{image}: {problem}!\n")
    assert digest(image) == before


def test_image_that_is_not_a_writable_file_is_refused(kelvro_bin, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path, problem in ((tmp_path, "Is a directory"), (fifo, "not a regular file")):
        sim = Simulator(kelvro_bin, ["-p", str(free_port()), "--image", str(path)])
        assert sim.wait_exit() == 1
        assert sim.stderr == f"{path}: {problem}!\n"

    # A folder the unprivileged user may enter, with an image it may only read.
    folder = tempfile.mkdtemp(prefix="kelvro-image-")
    try:
        os.chmod(folder, 0o755)
        image = os.path.join(folder, "dev.img")
        assert run_tool(kelvro_bin, "--image", image, "--apply", os.devnull).returncode == 0
        os.chmod(image, 0o444)
        popen_args = {"preexec_fn": _drop_privileges} if os.geteuid() == 0 else {}
        try:
            sim = Simulator(kelvro_bin, ["-p", str(free_port()), "--image", image], **popen_args)
        except PermissionError:
            pytest.skip("the binary cannot be run by an unprivileged user from here")
        assert sim.wait_exit() == 1
        assert sim.stderr == f"{image}: Permission denied!\n"
    finally:
        subprocess.run(["rm", "-rf", folder], check=True)


def _drop_privileges():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


# (values file text, line number, what is wrong)
MALFORMED_LINES = [
    ("1 reg 1\n", 1, "expected UNIT reg|bit REFERENCE VALUE..."),
    ("# seed\n\n1 coil 1 1\n", 3, 'unknown kind coil (reg or bit)'),
    ("1 reg 1 5\n256 reg 1 5\n", 2, "unit 256 is out of range 0-255"),
    ("-1 reg 1 5\n", 1, "unit -1 is out of range 0-255"),
    ("x reg 1 5\n", 1, "unit x is not a number"),
    ("1 reg 0 5\n", 1, "reference 0 is out of range 1-65536"),
    ("1 bit 65537 1\n", 1, "reference 65537 is out of range 1-65536"),
    ("1 reg 0x10001 1\n", 1, "reference 0x10001 is out of range 1-65536"),
    ("1 reg 10-5 1\n", 1, "range 10-5 ends before it starts"),
    ("1 reg 5-x 1\n", 1, "reference x is not a number"),
    ("1 reg 1-3 1 2\n", 1, "a range takes one value"),
    ("1 reg 65535 1 2 3\n", 1, "values run past reference 65536"),
    ("1 reg 1 65536\n", 1, "value 65536 is out of range -32768 to 65535"),
    ("1 reg 1 -32769\n", 1, "value -32769 is out of range -32768 to 65535"),
    ("1 reg 1 99999999999999999999999\n", 1,
     "value 99999999999999999999999 is out of range -32768 to 65535"),
    ("1 reg 1 12abc\n", 1, "value 12abc is not a number"),
    ("1 reg 1 0x\n", 1, "value 0x is not a number"),
    ("1 reg 1 --5\n", 1, "value --5 is not a number"),
    ("1 bit 1 2\n", 1, "bit value 2 is not 0 or 1"),
    ("1 reg 1 5\r\n2 reg 1 5\r\n3 reg 1 5 z\r\n", 3, "value z is not a number"),
]


@pytest.mark.parametrize("text, line, problem", MALFORMED_LINES)
def test_malformed_values_line_names_the_file_and_line_and_changes_nothing(
        kelvro_bin, tmp_path, text, line, problem):
    image = tmp_path / "dev.img"
    assert run_tool(kelvro_bin, "--image", str(image), "--apply", os.devnull).returncode == 0
    before = digest(image)
    values = tmp_path / "seed.txt"
    # Good lines before the bad one must not reach the image either.
    values.write_text(text)
    refused_start_up(kelvro_bin, image, values, f"{values}:{line}: {problem}!\n")
    assert digest(image) == before

    # --apply checks the same way and leaves the image as it was.
    result = run_tool(kelvro_bin, "--image", str(image), "--apply", str(values))
    assert (result.returncode, result.stderr) == (1, f"{values}:{line}: {problem}!\n")
    assert digest(image) == before


def test_values_file_that_cannot_be_read_creates_no_image(kelvro_bin, tmp_path):
    image, values = tmp_path / "dev.img", tmp_path / "missing.txt"
    refused_start_up(kelvro_bin, image, values, f"{values}: No such file or directory!\n")
    assert not image.exists()
    result = run_tool(kelvro_bin, "--export-image", str(image))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"{image}: No such file or directory!\n"


@pytest.mark.parametrize("args, message", [
    (["--image="], "Invalid image file"),
    (["--load="], "Invalid values file"),
    (["--apply", "x.txt"], "Option --apply needs --image"),
    (["--image"], "Unrecognized option or missing option parameter"),
])
def test_malformed_option_values_are_usage_errors(kelvro_bin, args, message):
    result = run_tool(kelvro_bin, *args)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"kelvro: {message}! Try -h for help.\n"
