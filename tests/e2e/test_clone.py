"""kelvro --clone: reads a device (another kelvro playing a shipped model, or pymodbus's
server) and writes a model of it; that model, served, answers a master as the device does,
gaps included. Only reads, under the rate and the time it is given."""
import re
import socket
import struct
import subprocess
import sys
import time

import pytest

from readme import README
from simulator import IpMaster, LOCALHOST, free_port, start_ip
from test_serial import pty_link  # noqa: F401  (a fixture)

MODELS = README.parent / "models"
MODEL_FILES = sorted(path.name for path in MODELS.glob("*.yaml"))
TABLE_BY_DIGIT = {"0": 0, "1": 1, "3": 4, "4": 3}  # reference's first digit: read function
READ_FUNCTIONS = {"coils": 1, "discrete_inputs": 2, "holding_registers": 3, "input_registers": 4}


def reference(text):
    """(read function, wire address) of a device-manual reference: 40001 is (3, 0)."""
    return TABLE_BY_DIGIT[text[0]], int(text[1:]) - 1


def model_map(kelvro_bin, model):
    """From --check-model: {unit: {function: (mapped addresses, moving addresses)}}."""
    report = subprocess.run([kelvro_bin, "--check-model", str(model)], capture_output=True,
                            text=True, timeout=30, check=True).stdout
    found, units, point = {}, [], None
    for line in report.splitlines():
        if match := re.match(r"Units ([\d,-]+):", line):
            units = []
            for part in match.group(1).split(","):
                first, _, last = part.partition("-")
                units += range(int(first), int(last or first) + 1)
            for unit in units:
                found[unit] = {}
        elif match := re.match(r"  (\w+): (.*)$", line):
            function = READ_FUNCTIONS.get(match.group(1))
            if function is None:
                continue
            mapped = set()
            for part in match.group(2).split(", ") if match.group(2) != "none" else []:
                first, _, last = part.partition("-")
                mapped |= set(range(reference(first)[1], reference(last or first)[1] + 1))
            for unit in units:
                found[unit][function] = (mapped, set())
        elif match := re.match(r"    (\d{5,6})(?:-(\d{5,6}))?\s", line):
            function, first = reference(match.group(1))
            point = function, range(first, reference(match.group(2) or match.group(1))[1] + 1)
        elif line.startswith("      moves:"):
            for unit in units:
                found[unit][point[0]][1].update(point[1])
    return found


def clone(kelvro_bin, endpoint, *args, timeout=120):
    return subprocess.run([kelvro_bin, "--clone", endpoint, *args], capture_output=True,
                          text=True, timeout=timeout)


def read(master, unit, function, address, count=1):
    return master.request(unit, struct.pack(">BHH", function, address, count))


@pytest.mark.parametrize("model", MODEL_FILES)
def test_a_clone_of_each_shipped_model_answers_as_the_original(
        model, start_simulator, kelvro_bin, tmp_path):
    mapping = model_map(kelvro_bin, MODELS / model)
    units = ",".join(str(unit) for unit in mapping)
    original = start_ip(start_simulator, "tcp", "--model", str(MODELS / model))
    out = tmp_path / "clone.yaml"
    result = clone(kelvro_bin, f"tcp://127.0.0.1:{original.port}", "--clone-units", units,
                   "--clone-rate", "10000", "--clone-out", str(out))
    assert result.returncode == 0, result.stderr
    assert re.search(rf"Clone of tcp://127.0.0.1:{original.port}\S*: {len(mapping)} units, "
                     rf"\d+ points, \d+ requests in [\d.]+ s, written to {out}\n$", result.stderr)
    clone_served = start_ip(start_simulator, "tcp", "--model", str(out))
    first, second = IpMaster("tcp", original.port), IpMaster("tcp", clone_served.port)
    try:
        for unit, tables in mapping.items():
            for request in (b"\x11", bytes.fromhex("2B 0E 01 00"), bytes.fromhex("2B 0E 02 00")):
                assert read_both(first, second, unit, request)
            for function, (mapped, moving) in tables.items():
                # Every address from one before the map to one after it, alone, and each
                # run of mapped addresses in reads as large as a request takes.
                edges = (max(min(mapped) - 1, 0), min(max(mapped) + 2, 65536)) if mapped else (0, 2)
                for address in range(*edges):
                    want = read(first, unit, function, address)
                    got = read(second, unit, function, address)
                    where = (unit, function, address)
                    if want[0] & 0x80 or address not in moving:
                        assert got == want, where
                    else:
                        assert not got[0] & 0x80, where
                for start in sorted(mapped):
                    if start - 1 in mapped:
                        continue
                    count = 1
                    while start + count in mapped and count < (2000 if function < 3 else 125):
                        count += 1
                    want = read(first, unit, function, start, count)
                    got = read(second, unit, function, start, count)
                    assert got[0] == want[0] and len(got) == len(want), (unit, function, start)
                    if not any(a in moving for a in range(start, start + count)):
                        assert got == want, (unit, function, start)
    finally:
        first.close()
        second.close()


def read_both(first, second, unit, request):
    return first.request(unit, request) == second.request(unit, request)


def test_a_clone_of_a_pymodbus_server_finds_its_map(kelvro_bin, tmp_path):
    port = free_port()
    device = subprocess.Popen([sys.executable, str(README.parent / "tests" / "e2e" /
                                                   "pymodbus_device.py"), str(port)])
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((LOCALHOST, port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "pymodbus server did not start"
                time.sleep(0.1)
        out = tmp_path / "pymodbus.yaml"
        result = clone(kelvro_bin, f"tcp://127.0.0.1:{port}", "--clone-rate", "10000",
                       "--clone-out", str(out))
        assert result.returncode == 0, result.stderr
    finally:
        device.terminate()
        device.wait(timeout=10)
    report = subprocess.run([kelvro_bin, "--check-model", str(out)], capture_output=True,
                            text=True, timeout=30, check=True).stdout
    assert "  coils: 0-9\n" in report
    assert "  discrete_inputs: 100-103\n" in report
    assert "  input_registers: 0-4\n" in report
    assert "  holding_registers: 100-119, 200\n" in report
    assert "hr_200" in report and "value 48879" in report
    assert "vendor: Pymodbus" in report and "vendor URL: https://pymodbus.example" in report
    assert "slave id: Pymodbus-PM-3.0.0" in report


def test_the_clone_keeps_to_its_rate_and_time_and_writes_what_it_found(
        start_simulator, kelvro_bin, tmp_path):
    original = start_ip(start_simulator, "tcp", "--model", str(MODELS / "drive.yaml"))
    began = time.monotonic()
    result = clone(kelvro_bin, f"tcp://127.0.0.1:{original.port}", "--clone-rate", "20",
                   "--clone-time", "1.5")
    took = time.monotonic() - began
    assert result.returncode == 0, result.stderr
    assert "Time limit of 1.5 s reached: the model holds what was found so far\n" in \
        result.stderr
    requests = int(re.search(r"(\d+) requests", result.stderr).group(1))
    assert 20 <= requests <= 31, result.stderr
    assert 1.4 <= took < 10
    # What was found is a model, written to standard output.
    assert result.stdout.startswith("# Cloned by kelvro from tcp://127.0.0.1:")
    assert "product_code: \"VX-400\"" in result.stdout
    # Not a terminal: a plain line per step, never a rewritten one.
    assert "\r" not in result.stderr


def test_a_device_that_does_not_answer_is_one_line_and_status_1(kelvro_bin, tmp_path):
    port = free_port()
    out = tmp_path / "never.yaml"
    result = clone(kelvro_bin, f"tcp://127.0.0.1:{port}", "--clone-out", str(out))
    assert result.returncode == 1
    assert re.fullmatch(rf"Cannot clone tcp://127.0.0.1:{port}\S*: unit 1: [^\n]+!\n",
                        result.stderr), result.stderr
    assert result.stdout == ""
    assert list(tmp_path.iterdir()) == []


def test_a_silent_device_is_given_the_upstream_timeout_per_read(kelvro_bin):
    # A listener that never accepts: the kernel completes the connection, nobody answers.
    with socket.socket() as silent:
        silent.bind((LOCALHOST, 0))
        silent.listen(1)
        endpoint = f"tcp://{LOCALHOST}:{silent.getsockname()[1]}"
        began = time.monotonic()
        result = clone(kelvro_bin, endpoint, "--upstream-timeout", "150")
        took = time.monotonic() - began
    assert result.returncode == 1
    assert "unit 1: no reply within 150 ms" in result.stderr, result.stderr
    assert took < 10


@pytest.mark.parametrize("args, message", [
    (["--clone", "serial://x"], None),
    (["--clone", "tcp://127.0.0.1:5020", "--clone-rate", "0"], "Invalid clone rate"),
    (["--clone", "tcp://127.0.0.1:5020", "--clone-rate", "fast"], "Invalid clone rate"),
    (["--clone", "tcp://127.0.0.1:5020", "--clone-time", "0.5"], "Invalid clone time"),
    (["--clone", "tcp://127.0.0.1:5020", "--clone-ranges", "40010-40001"],
     "Invalid clone ranges"),
    (["--clone", "tcp://127.0.0.1:5020", "--clone-ranges", "40001-30001"],
     "Invalid clone ranges"),
    (["--clone", "tcp://127.0.0.1:5020", "--clone-units", "0-300"], "Invalid clone units"),
    (["--clone-units", "1"], "The --clone-* options need --clone"),
    (["--learn="], "Invalid learn file"),
])
def test_bad_values_are_usage_errors(kelvro_bin, args, message):
    result = subprocess.run([kelvro_bin, *args], capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("kelvro: ") and result.stderr.endswith("! Try -h for help.\n")
    assert result.stderr.count("\n") == 1
    if message:
        assert message in result.stderr


@pytest.mark.parametrize("mode, endpoint_format", [("rtu", "8E1"), ("ascii", "7E1")])
def test_a_clone_over_a_serial_line_reads_the_ranges_given(
        mode, endpoint_format, start_simulator, kelvro_bin, pty_link):
    device_side, clone_side = pty_link
    start_simulator("-m", mode, "-b", "115200", "-d", endpoint_format[0], "--model",
                    str(MODELS / "temperature-controller.yaml"), device_side)
    result = clone(kelvro_bin, f"{mode}:{clone_side}:115200:{endpoint_format}", "--clone-units",
                   "2", "--clone-ranges", "00001-00004,40001-40010", "--clone-rate", "1000")
    assert result.returncode == 0, result.stderr
    model = result.stdout
    # The three coils and eight holding registers, not what lies past them; the
    # identification and FC 17 text.
    assert model.count("table: coils") == 3 and model.count("table: holding_registers") == 8
    assert "{name: hr_4, table: holding_registers, address: 4, type: u16, access: rw, " \
           "value: 240}" in model
    assert "slave_id: \"Termovar TC-48 temperature controller\"" in model
    assert "  - units: 2\n" in model
