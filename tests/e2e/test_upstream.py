"""The pass-through end to end: kelvro between a master and a real device (--upstream).

The device is another kelvro playing the shipped drive model, or pymodbus's server; the
master is the test with raw frames. What the master gets through kelvro must be what the
device gives directly, byte for byte in the PDU, exceptions included, on every pair of
master and device transports; the device's silence, its absence, mixed units, fault rules
and the trace's two legs are checked on MODBUS/TCP. Every wait is bounded; all traffic stays
on loopback.
"""
import json
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from simulator import (ECHOED_LENGTHS, LISTENING, LOCALHOST, IpMaster, Simulator, free_port,
                       log, mbap, rtu, start_ip)
from test_http_api import binary, run  # noqa: F401 (fixtures)
from test_http_control import events as stream_events
from test_serial import Line, open_pty
from test_tls import ask, certs, server_args, tls_master  # noqa: F401 (certs: a fixture)

REPO = pathlib.Path(__file__).resolve().parents[2]
DRIVE = str(REPO / "models" / "drive.yaml")
PORT_LINE = re.compile(r"^MODBUS_PORT=(\d+)$", re.M)

# Requests to unit 1 of the drive and what they show: values that stay while nobody writes
# (status word 0x004B, output frequency 35.00 Hz, speed 1038 rpm), a gap of its map, a
# write of a read-only point, an unknown function code.
REQUESTS = [
    bytes.fromhex("03 0064 0003"),
    bytes.fromhex("03 0031 0001"),
    bytes.fromhex("06 0066 0000"),
    bytes.fromhex("41"),
]
STATUS_READ = REQUESTS[0]
STATUS_REPLY = bytes.fromhex("03 06 004B 0DAC 040E")


def exception(pdu, code):
    return bytes([pdu[0] | 0x80, code])


# --- Peers ---------------------------------------------------------------------------------

def start_device(start_simulator, tmp_path, mode="tcp", *extra):
    """kelvro playing the drive on an IP transport at a port the kernel picks (sim.port)."""
    port_file = tmp_path / f"device-{mode}-{len(list(tmp_path.iterdir()))}.port"
    sim = start_simulator("-m", mode, "--any-port", "--port-file", str(port_file),
                          "--model", DRIVE, *extra)
    sim.port = int(PORT_LINE.search(port_file.read_text()).group(1))
    return sim


class RtuMaster:
    """A serial master on a pseudo-terminal: RTU frames, one request at a time."""

    def __init__(self):
        fd, self.path = open_pty()
        self.line = Line(fd)

    def request(self, unit, pdu, timeout=5.0):
        self.line.send(rtu(bytes([unit]) + pdu))
        reply = self.line.receive(5, timeout)
        if len(reply) < 5:
            return None
        if reply[1] in ECHOED_LENGTHS:
            reply += self.line.receive(ECHOED_LENGTHS[reply[1]] - 5, timeout)
        elif not reply[1] & 0x80:
            reply += self.line.receive(reply[2], timeout)
        assert reply == rtu(reply[:-2]) and reply[0] == unit, reply.hex()
        return reply[1:-2]

    def close(self):
        self.line.close()


@pytest.fixture
def pty_pair(tmp_path):
    """Two pseudo-terminals joined by socat, by path: the device's side and kelvro's."""
    device, gateway = tmp_path / "device-tty", tmp_path / "gateway-tty"
    socat = subprocess.Popen(
        ["socat", f"pty,raw,echo=0,link={device}", f"pty,raw,echo=0,link={gateway}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 5.0
        while not (device.exists() and gateway.exists()):
            assert socat.poll() is None and time.monotonic() < deadline, "no socat links"
            time.sleep(0.005)
        yield str(device), str(gateway)
    finally:
        socat.kill()
        socat.wait()


@pytest.fixture
def pymodbus_device(tmp_path):
    """pymodbus's TCP server as the device: unit 1, holding registers 0-99 hold 100-199;
    other units get no answer at all. Yields its port."""
    port = free_port()
    script = (
        "import sys\n"
        "from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusSlaveContext,\n"
        "                                ModbusServerContext)\n"
        "from pymodbus.server import StartTcpServer\n"
        "store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 200))),\n"
        "                           zero_mode=True)\n"
        "StartTcpServer(context=ModbusServerContext(slaves={1: store}, single=False),\n"
        f"               address=('{LOCALHOST}', {port}))\n")
    proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10.0
        while True:
            try:
                socket.create_connection((LOCALHOST, port), timeout=1).close()
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline, "no pymodbus server"
                time.sleep(0.05)
        yield port
    finally:
        proc.kill()
        proc.wait()


# --- Every pair of master and device transports --------------------------------------------

# (master's transport, device's transport). The serial ones run on pseudo-terminals.
PAIRS = [
    ("tcp", "tcp"), ("udp", "tcp"), ("enc", "tcp"), ("tcp", "udp"), ("tcp", "enc"),
    ("tcp", "rtu"), ("tcp", "ascii"), ("rtu", "tcp"), ("udp", "rtu"),
]
ENDPOINT = {"tcp": "tcp://127.0.0.1:{port}", "udp": "udp://127.0.0.1:{port}",
            "enc": "rtu-over-tcp://127.0.0.1:{port}",
            "rtu": "rtu:{path}:115200:8E1", "ascii": "ascii:{path}:115200:7E1"}


def start_pair(start_simulator, tmp_path, pty_pair, master_mode, device_mode, *extra):
    """The device, then kelvro passing to it; the device's direct master, kelvro's master,
    and kelvro."""
    if device_mode in ("rtu", "ascii"):
        device_path, gateway_path = pty_pair
        data_bits = "7" if device_mode == "ascii" else "8"
        start_simulator("-m", device_mode, "-b", "115200", "-d", data_bits, "-o", "100",
                        "--model", DRIVE, device_path)
        upstream = ENDPOINT[device_mode].format(path=gateway_path)
        direct = None
    else:
        device = start_device(start_simulator, tmp_path, device_mode)
        upstream = ENDPOINT[device_mode].format(port=device.port)
        direct = IpMaster(device_mode, device.port)
    if master_mode == "rtu":
        master = RtuMaster()
        gateway = start_simulator("-m", "rtu", "-b", "115200", "-o", "100",
                                  "--upstream", upstream, *extra, master.path)
    else:
        gateway = start_ip(start_simulator, master_mode, "--upstream", upstream, *extra)
        master = IpMaster(master_mode, gateway.port)
        if master_mode == "udp":
            master.sock.settimeout(5)
    return direct, master, gateway


@pytest.mark.parametrize("master_mode, device_mode", PAIRS,
                         ids=[f"{m}-to-{d}" for m, d in PAIRS])
def test_the_master_gets_what_the_device_gives(start_simulator, tmp_path, pty_pair,
                                               master_mode, device_mode):
    direct, master, _ = start_pair(start_simulator, tmp_path, pty_pair, master_mode,
                                   device_mode)
    expected = [STATUS_REPLY, exception(REQUESTS[1], 2), exception(REQUESTS[2], 2),
                exception(REQUESTS[3], 1)]
    try:
        got = [master.request(1, pdu) for pdu in REQUESTS]
        if direct is not None:
            assert [direct.request(1, pdu) for pdu in REQUESTS] == expected
    finally:
        master.close()
        if direct is not None:
            direct.close()
    assert got == expected


def test_a_serial_broadcast_is_passed_on_and_answered_by_nobody(start_simulator, tmp_path):
    device = start_simulator("-m", "tcp", "--any-port", "--port-file", str(tmp_path / "port"))
    device.port = int(PORT_LINE.search((tmp_path / "port").read_text()).group(1))
    master = RtuMaster()
    start_simulator("-m", "rtu", "-b", "115200", "-o", "100",
                    "--upstream", f"tcp://127.0.0.1:{device.port}", master.path)
    try:
        master.line.send(rtu("00 06 0004 0007"))
        assert master.line.receive(1, 0.5) == b""
        device.wait_for(log(0, "writeHoldingRegisters from 5, 1 references"))
    finally:
        master.close()


def test_a_tls_master_reaches_a_tcp_device(start_simulator, tmp_path, certs):
    device = start_device(start_simulator, tmp_path)
    port = free_port()
    start_simulator(*server_args(certs, port, "--upstream", f"tcp://127.0.0.1:{device.port}"))
    with tls_master(certs, port) as sock:
        assert ask(sock, 7, 1, STATUS_READ) == mbap(7, 1, STATUS_REPLY)


def test_a_pymodbus_device_is_passed_through(start_simulator, pymodbus_device):
    gateway = start_ip(start_simulator, "tcp", "--upstream", f"tcp://127.0.0.1:{pymodbus_device}")
    master = IpMaster("tcp", gateway.port)
    try:
        assert master.request(1, bytes.fromhex("03 0000 0003")) == bytes.fromhex(
            "03 06 0064 0065 0066")
        assert master.request(1, bytes.fromhex("10 0001 0002 04 1234 5678")) == bytes.fromhex(
            "10 0001 0002")
        assert master.request(1, bytes.fromhex("03 0000 0003")) == bytes.fromhex(
            "03 06 0064 1234 5678")
        assert master.request(1, bytes.fromhex("03 0100 0001")) == bytes.fromhex("83 02")
    finally:
        master.close()


# --- When the device does not answer -------------------------------------------------------

def test_silence_gets_0x0b_after_the_time_out(start_simulator, pymodbus_device):
    # pymodbus ignores a unit it does not serve: the request goes out and nothing comes back.
    gateway = start_ip(start_simulator, "tcp", "--upstream-timeout", "300",
                       "--upstream", f"tcp://127.0.0.1:{pymodbus_device}")
    master = IpMaster("tcp", gateway.port)
    try:
        started = time.monotonic()
        assert master.request(7, STATUS_READ) == exception(STATUS_READ, 0x0B)
        elapsed = time.monotonic() - started
        # The device still answers its own unit afterwards.
        assert master.request(1, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 0064")
    finally:
        master.close()
    assert 0.25 <= elapsed < 3.0, elapsed


def test_a_device_away_gets_0x0a_until_it_is_up(start_simulator, kelvro_bin):
    port = free_port()
    gateway = start_ip(start_simulator, "tcp", "--upstream", f"tcp://127.0.0.1:{port}",
                       "--upstream-timeout", "500")
    master = IpMaster("tcp", gateway.port)
    try:
        assert master.request(1, STATUS_READ) == exception(STATUS_READ, 0x0A)
        with Simulator(kelvro_bin, ["-p", str(port), "--model", DRIVE]) as device:
            device.wait_for(LISTENING)
            deadline = time.monotonic() + 10.0
            while (reply := master.request(1, STATUS_READ)) != STATUS_REPLY:
                assert reply in (exception(STATUS_READ, 0x0A), exception(STATUS_READ, 0x0B))
                assert time.monotonic() < deadline, "the device was never reached"
                time.sleep(0.1)
        # Gone again: the kept connection drops and the master hears so.
        deadline = time.monotonic() + 10.0
        while (reply := master.request(1, STATUS_READ)) == STATUS_REPLY:
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert reply in (exception(STATUS_READ, 0x0A), exception(STATUS_READ, 0x0B))
    finally:
        master.close()


def traced(path, event, count):
    """The lines of a JSON trace file once it holds count lines of event (5 s at most)."""
    deadline = time.monotonic() + 5.0
    while True:
        lines = [json.loads(text) for text in path.read_text().splitlines()]
        if sum(line["event"] == event for line in lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


# A device that answers wrongly: its reply is refused, never passed on, and the master hears
# of the device's failure once the time-out is over.
BAD_REPLIES = [("tcp", "other-tid", "transaction_id"), ("tcp", "other-unit", "wrong_unit"),
               ("enc", "bad-checksum", "crc"), ("udp", "cut=9", "length_field")]


@pytest.mark.parametrize("device_mode, fault, reason", BAD_REPLIES,
                         ids=[row[1] for row in BAD_REPLIES])
def test_a_bad_reply_is_refused_and_traced(start_simulator, tmp_path, device_mode, fault,
                                           reason):
    device = start_device(start_simulator, tmp_path, device_mode, "--fault", f"first=1:{fault}")
    trace = tmp_path / "trace.jsonl"
    gateway = start_ip(start_simulator, "tcp", "--upstream-timeout", "300",
                       "--upstream", ENDPOINT[device_mode].format(port=device.port),
                       f"--trace={trace}", "--trace-format=json")
    master = IpMaster("tcp", gateway.port)
    try:
        assert master.request(1, STATUS_READ) == exception(STATUS_READ, 0x0B)
        assert master.request(1, STATUS_READ) == STATUS_REPLY
    finally:
        master.close()
    refused = [line for line in traced(trace, "TX", 2) if line["event"] == "DEV_REFUSED"]
    assert [line["reason"] for line in refused] == [reason], refused


# --- Passed and served units side by side --------------------------------------------------

def test_units_not_passed_are_served_by_kelvro(start_simulator, tmp_path, client):
    device = start_device(start_simulator, tmp_path)
    gateway = start_ip(start_simulator, "tcp", "--upstream", f"tcp://127.0.0.1:{device.port}",
                       "--upstream-units", "1")
    # pymodbus as the master: unit 1 is the drive, unit 2 kelvro's own default image.
    master = client(gateway)
    assert master.read_holding_registers(100, 3, slave=1).registers == [0x004B, 3500, 1038]
    assert master.read_holding_registers(100, 3, slave=2).registers == [0, 0, 0]
    gateway.wait_for(log(2, "readHoldingRegisters from 101, 3 references"))
    device.wait_for(log(1, "readHoldingRegisters from 101, 3 references"))
    assert "Slave   1:" not in gateway.stdout
    assert "Slave   2:" not in device.stdout


# --- Fault rules on passed traffic ---------------------------------------------------------

def test_a_lost_reply_rule_loses_the_devices_reply(start_simulator, tmp_path):
    device = start_device(start_simulator, tmp_path)
    gateway = start_ip(start_simulator, "tcp", "--upstream", f"tcp://127.0.0.1:{device.port}",
                       "--fault", "unit=1,first=1:lose=reply")
    master = IpMaster("tcp", gateway.port)
    master.sock.settimeout(1.0)
    try:
        with pytest.raises(socket.timeout):
            master.request(1, STATUS_READ)
        # The device did get it: the reply was lost on the way back.
        device.wait_for(log(1, "readHoldingRegisters from 101, 3 references"))
        master.tid = 1  # the next reply answers the next request
        assert master.request(1, STATUS_READ) == STATUS_REPLY
    finally:
        master.close()


def test_a_delay_holds_the_devices_reply(start_simulator, tmp_path):
    device = start_device(start_simulator, tmp_path)
    gateway = start_ip(start_simulator, "tcp", "--upstream", f"tcp://127.0.0.1:{device.port}",
                       "--delay", "300")
    master = IpMaster("tcp", gateway.port)
    try:
        started = time.monotonic()
        assert master.request(1, STATUS_READ) == STATUS_REPLY
        elapsed = time.monotonic() - started
    finally:
        master.close()
    assert 0.28 <= elapsed < 3.0, elapsed


# --- The trace and the counters ------------------------------------------------------------

def http_get(sim, path):
    base = re.search(r"^HTTP API: (http://\S+)/$", sim.stdout, re.M).group(1)
    with urllib.request.urlopen(base + path, timeout=5) as reply:
        return reply.read().decode()


def test_the_trace_shows_both_legs_and_the_metrics_count_them(run, tmp_path, pymodbus_device):
    """Also on the ThreadSanitizer build under make test (run): the device leg's events go
    through the record ring to the formatter thread, and its counters to the HTTP threads."""
    trace = tmp_path / "trace.jsonl"
    gateway = run("--upstream", f"tcp://127.0.0.1:{pymodbus_device}", "--upstream-timeout", "200",
                  f"--trace={trace}", "--trace-format=json", model=False)
    # The live event stream carries the device's leg too, with the unit for its filter.
    streamed, opened = [], threading.Event()
    reader = threading.Thread(target=stream_events, args=(gateway, "?unit=1&event=DEV_TX,DEV_RX", 2,
                                                   streamed, opened))
    reader.start()
    assert opened.wait(10)
    time.sleep(0.2)  # subscribed once the reply's head has come
    master = IpMaster("tcp", gateway.port)
    try:
        assert master.request(9, bytes.fromhex("03 0000 0001")) == bytes.fromhex("83 0B")
        assert master.request(1, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 0064")
    finally:
        master.close()
    reader.join(15)
    assert [(line["event"], line["unit"]) for line in streamed] == [("DEV_TX", 1), ("DEV_RX", 1)]
    lines = traced(trace, "TX", 2)
    events = [line["event"] for line in lines]
    leg = [e for e in events if e in ("RX", "TX") or e.startswith("DEV_")]
    assert [e for e in leg if e != "DEV_LINK"] == [
        "RX", "DEV_TX", "DEV_TIMEOUT", "TX", "RX", "DEV_TX", "DEV_RX", "TX"], events
    sent = [line for line in lines if line["event"] == "DEV_TX"][-1]
    got = next(line for line in lines if line["event"] == "DEV_RX")
    assert sent["upstream"] == got["upstream"] == f"tcp://127.0.0.1:{pymodbus_device}"
    assert (sent["unit"], sent["fc"], got["unit"], got["fc"]) == (1, 3, 1, 3)
    assert sent["ticket"] == got["ticket"]
    assert 0 < got["latency_us"] < 5_000_000
    timeout = next(line for line in lines if line["event"] == "DEV_TIMEOUT")
    assert timeout["timeout_ms"] == 200 and timeout["unit"] == 9

    # SIGUSR1: the device leg's counters on a line of their own, after COUNTERS.
    gateway.proc.send_signal(signal.SIGUSR1)
    deadline = time.monotonic() + 5.0
    while "DEV_COUNTERS" not in trace.read_text():
        assert time.monotonic() < deadline, "no DEV_COUNTERS line"
        time.sleep(0.05)
    last = [json.loads(text) for text in trace.read_text().splitlines()][-2:]
    assert [line["event"] for line in last] == ["COUNTERS", "DEV_COUNTERS"]
    assert (last[1]["tx"], last[1]["rx"], last[1]["timeouts"]) == (2, 1, 1)

    metrics = http_get(gateway, "/metrics")
    assert re.search(r"^kelvro_upstream_requests_total 2$", metrics, re.M), metrics
    assert re.search(r"^kelvro_upstream_timeouts_total 1$", metrics, re.M), metrics
    assert re.search(r'^kelvro_upstream_latency_seconds_bucket\{le="\+Inf"\} 1$', metrics,
                     re.M), metrics
    counters = json.loads(http_get(gateway, "/api/counters"))
    assert (counters["upstream"]["tx"], counters["upstream"]["timeouts"]) == (2, 1), counters


# --- The README's example, as pasted -------------------------------------------------------

def mbpoll_lines(text):
    """What mbpoll says about each poll, without its banner, blanks evened out: the polls
    and values, then the failures (on standard error, which a pipe does not keep in step
    with standard output)."""
    lines = [" ".join(line.split()) for line in re.findall(
        r"^(?:-- Polling slave \d+\.\.\.|\[\d+\]:.*|.* failed: .*)$", text, re.M)]
    failed = [line for line in lines if " failed: " in line]
    return [line for line in lines if line not in failed], failed


@pytest.mark.skipif(not shutil.which("mbpoll"), reason="needs mbpoll")
def test_the_readme_example_runs_as_shown(kelvro_bin, tmp_path):
    from readme import code_blocks, section
    blocks = code_blocks(section("In front of a real device"), 4)
    start, reads, reads_printed, _trace, away, away_printed = blocks[:6]
    port = str(free_port())

    def pasted(block):
        return (block.replace("/tmp/", f"{tmp_path}/").replace("5020", port)
                .replace("/usr/share/kelvro/models/", f"{REPO}/models/")
                .replace("kelvro ", f"{kelvro_bin} "))
    script = ("trap 'kill $(jobs -p) 2>/dev/null' EXIT\n" + pasted(start) + "echo '=== reads'\n"
              + pasted(reads) + "echo '=== away'\n" + pasted(away))
    done = subprocess.run(["bash", "-c", script], cwd=tmp_path, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60)
    _, got_reads, got_away = done.stdout.split("=== ")
    assert mbpoll_lines(got_reads) == mbpoll_lines(reads_printed), done.stdout
    assert mbpoll_lines(got_away) == mbpoll_lines(away_printed), done.stdout
    events = re.findall(r"^\S+ \S+ (?:upstream )?\S+ (?:slot \d+ )?(RX|TX|DEV_\w+) ",
                        (tmp_path / "trace.txt").read_text(), re.M)
    assert [e for e in events if e != "DEV_LINK"][:4] == ["RX", "DEV_TX", "DEV_RX", "TX"], events
