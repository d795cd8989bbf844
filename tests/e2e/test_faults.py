"""Faults on demand (--delay, --fault, --seed) end to end: real masters (pymodbus, mbpoll)
against a simulator that misbehaves as its rules say; the bytes of each spoilt reply on the
wire and what the action did to the image and the log; held replies that leave other
masters alone; runs replayed from their seed; the FAULT and HOLD trace events; and the
command line: the report's extra line, and rules refused before anything is served.
"""
import json
import re
import shutil
import socket
import subprocess
import time

import pytest

from simulator import (LISTENING, LOCALHOST, Simulator, connect, crc16, free_port, log, mbap,
                       recv_exact, rtu)
from test_serial import pty_link, serial_sim  # noqa: F401  (fixtures)

# Writes 1234 to holding register 11 (address 10); its normal reply is the request itself.
WRITE_PDU = bytes.fromhex("06 000A 04D2")
READ_PDU = bytes.fromhex("03 000A 0001")
WRITE_LOGGED = "writeHoldingRegisters from 11, 1 references"


def ip_sim(start_simulator, transport, *args):
    port = free_port(socket.SOCK_DGRAM if transport == "udp" else socket.SOCK_STREAM)
    sim = start_simulator("-m", transport, "-p", str(port), *args)
    sim.port = port
    return sim


def faults(*rules):
    return [f"--fault={rule}" for rule in rules]


def receive_until_quiet(sock, quiet=0.4, limit=5.0):
    """Everything the peer sends until it has been silent for `quiet` seconds (or closed),
    with the arrival time of each piece."""
    pieces = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        sock.settimeout(quiet)
        try:
            data = sock.recv(4096)
        except socket.timeout:
            break
        except ConnectionResetError:
            pieces.append((time.monotonic(), None))
            break
        pieces.append((time.monotonic(), data))
        if not data:
            break
    return pieces


def register_11(port, unit):
    """Holding register 11 of unit, read on a connection of its own."""
    with connect(port) as s:
        s.sendall(mbap(9, unit, READ_PDU))
        reply = recv_exact(s, 11)
    assert reply[:9] == mbap(9, unit, bytes.fromhex("03 02 0000"))[:9], reply.hex()
    return int.from_bytes(reply[9:11], "big")


# --- What each action does to the reply, the image and the log (MODBUS/TCP) -------------

def joined(pieces):
    return b"".join(data for _, data in pieces if data)


# (rule for the write, check of what came back for it, whether the write was carried out)
REQUEST = mbap(0x0102, 1, WRITE_PDU)
WIRE_CASES = [
    ("exception=4", lambda p: joined(p) == mbap(0x0102, 1, bytes([0x86, 4])), False),
    ("exception=200", lambda p: joined(p) == mbap(0x0102, 1, bytes([0x86, 200])), False),
    ("lose=request", lambda p: joined(p) == b"", False),
    ("lose=reply", lambda p: joined(p) == b"", True),
    ("other-tid", lambda p: (joined(p)[:2] != REQUEST[:2] and joined(p)[2:] == REQUEST[2:]),
     True),
    ("other-unit", lambda p: (joined(p)[6] != 1 and joined(p)[:6] == REQUEST[:6]
                              and joined(p)[7:] == REQUEST[7:]), True),
    ("cut=5", lambda p: joined(p) == REQUEST[:5], True),
    ("cut=1024", lambda p: joined(p) == REQUEST, True),
    ("junk=7", lambda p: len(joined(p)) == 19 and joined(p)[7:] == REQUEST, True),
    ("split=300", lambda p: (joined(p) == REQUEST and len(p) >= 2
                             and p[-1][0] - p[0][0] >= 0.25), True),
    ("close", lambda p: joined(p) == b"" and p and p[-1][1] in (b"", None), True),
    ("delay=300", lambda p: joined(p) == REQUEST, True),
]


@pytest.mark.parametrize("action, check, carried_out", WIRE_CASES,
                         ids=[case[0] for case in WIRE_CASES])
def test_action_on_the_wire_in_the_image_and_in_the_log(start_simulator, action, check,
                                                        carried_out):
    sim = ip_sim(start_simulator, "tcp", *faults(f"fc=6:{action}"))
    with connect(sim.port) as s:
        sent = time.monotonic()
        s.sendall(REQUEST)
        pieces = receive_until_quiet(s)
    assert check(pieces), [(round(t - sent, 3), d and d.hex()) for t, d in pieces]
    if action.startswith("delay="):
        assert pieces[0][0] - sent >= 0.29
    # An exception and a lost request leave the image as it was and print no line.
    assert register_11(sim.port, 1) == (1234 if carried_out else 0)
    sim.wait_for(log(1, "readHoldingRegisters from 11, 1 references"))
    assert (log(1, WRITE_LOGGED) in sim.stdout) == carried_out


# --- Real masters -------------------------------------------------------------------------

EXCEPTION_CODES = [1, 2, 3, 4, 5, 6, 8, 10, 11, 0x7F, 255]


def failed(call):
    """True when a pymodbus call ends in an error, returned or raised."""
    from pymodbus.exceptions import ModbusException
    try:
        return call().isError()
    except ModbusException:
        return True


def test_pymodbus_sees_each_exception_code(start_simulator):
    from pymodbus.client import ModbusTcpClient
    sim = ip_sim(start_simulator, "tcp",
                 *faults(*(f"ref={code}:exception={code}" for code in EXCEPTION_CODES)))
    client = ModbusTcpClient(LOCALHOST, port=sim.port, timeout=3)
    assert client.connect()
    try:
        for code in EXCEPTION_CODES:
            reply = client.read_holding_registers(code - 1, 1, slave=1)
            assert reply.isError() and reply.exception_code == code, (code, reply)
        # Outside every rule's references the device answers as always.
        assert client.read_holding_registers(300, 2, slave=1).registers == [0, 0]
    finally:
        client.close()


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_pymodbus_times_out_without_a_reply_and_sees_a_transaction_id_mismatch(
        start_simulator, transport):
    from pymodbus.client import ModbusTcpClient, ModbusUdpClient
    from pymodbus.register_read_message import ReadHoldingRegistersRequest
    sim = ip_sim(start_simulator, transport,
                 *faults("unit=1:lose=reply", "unit=2:other-tid"))
    client_class = ModbusTcpClient if transport == "tcp" else ModbusUdpClient
    client = client_class(LOCALHOST, port=sim.port, timeout=1, retries=0)
    assert client.connect()
    try:
        started = time.monotonic()
        assert failed(lambda: client.read_holding_registers(0, 1, slave=1))
        assert time.monotonic() - started >= 0.4
        client.close()
        assert client.connect()
        # This pymodbus takes a reply whatever its transaction id, and shows the id it had.
        request = ReadHoldingRegistersRequest(0, 1, unit=2)
        reply = client.execute(request)
        assert not reply.isError()
        assert reply.transaction_id != request.transaction_id
        client.close()
        assert client.connect()
        assert client.read_holding_registers(0, 1, slave=3).registers == [0]
    finally:
        client.close()
    # The lost reply's request was carried out.
    sim.wait_for(log(1, "readHoldingRegisters from 1, 1 references"))


def test_pymodbus_sees_a_bad_crc_on_rtu_over_tcp(start_simulator):
    from pymodbus.client import ModbusTcpClient
    from pymodbus.framer.rtu_framer import ModbusRtuFramer
    sim = ip_sim(start_simulator, "enc", *faults("unit=5:bad-checksum"))
    client = ModbusTcpClient(LOCALHOST, port=sim.port, framer=ModbusRtuFramer, timeout=1,
                             retries=0)
    assert client.connect()
    try:
        assert failed(lambda: client.read_holding_registers(0, 1, slave=5))
    finally:
        client.close()
    with connect(sim.port) as s:
        s.sendall(rtu("05 03 0000 0001"))
        reply = recv_exact(s, 7)
    assert reply[:5] == bytes.fromhex("05 03 02 0000")
    assert int.from_bytes(reply[5:], "little") != crc16(reply[:5])


@pytest.mark.parametrize("mode", ["rtu", "ascii"])
def test_pymodbus_sees_a_bad_check_sum_on_a_serial_line(kelvro_bin, pty_link, mode):
    from pymodbus.client import ModbusSerialClient
    from pymodbus.framer.ascii_framer import ModbusAsciiFramer
    from pymodbus.framer.rtu_framer import ModbusRtuFramer
    sim_side, client_side = pty_link
    args = ["-m", mode, "-b", "19200", "-p", "none", *faults("unit=9:bad-checksum"), sim_side]
    with Simulator(kelvro_bin, args) as sim:
        sim.wait_for(LISTENING)
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        client = ModbusSerialClient(client_side, framer=framer, baudrate=19200, parity="N",
                                    timeout=1, retries=0)
        assert client.connect()
        try:
            assert failed(lambda: client.read_holding_registers(0, 1, slave=9))
            assert client.read_holding_registers(0, 1, slave=10).registers == [0]
        finally:
            client.close()


def test_serial_replies_with_a_bad_crc_and_after_the_delay(serial_sim):
    sim = serial_sim("rtu", *faults("unit=1:bad-checksum", "unit=2:delay=300"))
    sim.line.send(rtu("01 03 0000 0001"))
    reply = sim.line.receive(7)
    assert reply[:5] == bytes.fromhex("01 03 02 0000")
    assert int.from_bytes(reply[5:], "little") != crc16(reply[:5])
    sent = time.monotonic()
    sim.line.send(rtu("02 03 0000 0001"))
    assert sim.line.receive(7) == rtu("02 03 02 0000")
    assert time.monotonic() - sent >= 0.29


def test_serial_broadcast_is_never_answered_whatever_a_rule_says(serial_sim):
    sim = serial_sim("rtu", *faults("junk=3", "exception=4"))
    sim.line.send(rtu("00 06 0001 0007"))
    assert sim.line.receive(1, timeout=0.5) == b""
    # Carried out as a broadcast always is: slave 1 has the value.
    sim.line.send(rtu("01 03 0001 0001"))
    reply = sim.line.receive(3 + 7)
    assert reply[3:] == rtu("01 03 02 0007")


@pytest.mark.skipif(not shutil.which("mbpoll"), reason="needs mbpoll")
def test_mbpoll_sees_its_time_out(start_simulator):
    sim = ip_sim(start_simulator, "tcp", *faults("unit=1:lose=request"))
    run = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(sim.port), "-a", "1", "-r", "1",
                          "-o", "0.5", "-1", LOCALHOST], capture_output=True, text=True,
                         timeout=20)
    assert run.returncode != 0
    assert re.search(r"timed out", run.stdout + run.stderr, re.I), run.stdout + run.stderr
    run = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(sim.port), "-a", "2", "-r", "1",
                          "-o", "0.5", "-1", LOCALHOST], capture_output=True, text=True,
                         timeout=20)
    assert run.returncode == 0, run.stdout + run.stderr


# --- Held replies -------------------------------------------------------------------------

def test_a_held_tcp_reply_delays_neither_another_connection_nor_its_own_order(start_simulator):
    sim = ip_sim(start_simulator, "tcp", *faults("unit=1,fc=3:delay=1500"))
    with connect(sim.port) as held, connect(sim.port) as other:
        started = time.monotonic()
        # Two requests in a row on the held connection: the second waits for the first.
        held.sendall(mbap(1, 1, READ_PDU) + mbap(2, 1, bytes.fromhex("06 0000 0005")))
        other.sendall(mbap(3, 2, READ_PDU))
        assert recv_exact(other, 11) == mbap(3, 2, bytes.fromhex("03 02 0000"))
        assert time.monotonic() - started < 0.5
        assert recv_exact(held, 11) == mbap(1, 1, bytes.fromhex("03 02 0000"))
        assert time.monotonic() - started >= 1.45
        assert recv_exact(held, 12) == mbap(2, 1, bytes.fromhex("06 0000 0005"))


def test_udp_keeps_serving_while_replies_are_held(start_simulator):
    sim = ip_sim(start_simulator, "udp", "--delay", "800", *faults("unit=2:delay=0"))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as slow, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as quick:
        started = time.monotonic()
        slow.sendto(mbap(1, 1, READ_PDU), (LOCALHOST, sim.port))
        quick.sendto(mbap(2, 2, READ_PDU), (LOCALHOST, sim.port))
        quick.settimeout(5)
        assert quick.recv(300) == mbap(2, 2, bytes.fromhex("03 02 0000"))
        assert time.monotonic() - started < 0.5
        slow.settimeout(5)
        assert slow.recv(300) == mbap(1, 1, bytes.fromhex("03 02 0000"))
        assert time.monotonic() - started >= 0.75


# --- Replay -------------------------------------------------------------------------------

REPLAY_RULES = faults("fc=3,probability=40%:exception=6", "fc=4,every=3:junk=5",
                      "fc=4:delay=0-30")


def replies(kelvro_bin, tmp_path, *args, count=40):
    """The bytes of the replies to a fixed sequence of requests, the delays the trace shows
    for them, and the report."""
    port = free_port()
    trace = tmp_path / f"trace-{port}.jsonl"
    with Simulator(kelvro_bin, ["-p", str(port), f"--trace={trace}", "--trace-format=json",
                                *REPLAY_RULES, *args]) as sim:
        sim.wait_for(LISTENING)
        seen = []
        with connect(port) as s:
            for i in range(count):
                fc = 3 if i % 2 else 4
                s.sendall(mbap(i, 1, bytes([fc]) + READ_PDU[1:]))
                reply = recv_exact(s, 9)
                if reply[7] != 0x83:
                    # Every third FC 4 request gets its five junk bytes first.
                    junk = fc == 4 and (i // 2) % 3 == 2
                    reply += recv_exact(s, 7 if junk else 2)
                seen.append(reply)
        sim.wait_for(log(1, "readHoldingRegisters from 11, 1 references"))
        time.sleep(0.1)  # the last cycle's trace lines
        held = [json.loads(line).get("delay_ms") for line in trace.read_text().splitlines()
                if '"HOLD"' in line]
        return seen, held, sim.stdout


def test_the_same_seed_gives_the_same_sequence_and_a_printed_seed_replays_a_run(kelvro_bin,
                                                                                tmp_path):
    first = replies(kelvro_bin, tmp_path, "--seed", "20261216")
    again = replies(kelvro_bin, tmp_path, "--seed", "20261216")
    assert first[:2] == again[:2]
    # Exceptions, normal replies, junk and delays all show, so the comparison covers every
    # kind of random choice.
    assert any(reply[7] == 0x83 for reply in first[0])
    assert any(len(reply) == 16 for reply in first[0])
    assert len(set(first[1])) > 3
    other = replies(kelvro_bin, tmp_path, "--seed", "20261217")
    assert other[:2] != first[:2]

    unseeded = replies(kelvro_bin, tmp_path)
    seed = re.search(r"^Fault configuration: .*, seed = (\d+)\n", unseeded[2], re.M).group(1)
    assert replies(kelvro_bin, tmp_path, "--seed", seed)[:2] == unseeded[:2]


# --- Trace --------------------------------------------------------------------------------

def test_trace_shows_each_fault_and_held_reply(start_simulator, tmp_path):
    path = tmp_path / "trace.jsonl"
    sim = ip_sim(start_simulator, "tcp", f"--trace={path}", "--trace-format=json",
                 *faults("unit=1:exception=4", "unit=2:delay=50"))
    with connect(sim.port) as s:
        s.sendall(mbap(1, 1, READ_PDU))
        assert recv_exact(s, 9) == mbap(1, 1, bytes([0x83, 4]))
        s.sendall(mbap(2, 2, READ_PDU))
        recv_exact(s, 11)
    deadline = time.monotonic() + 5
    while True:
        events = [json.loads(line) for line in path.read_text().splitlines()]
        fault = [e for e in events if e["event"] == "FAULT" and e.get("action") == "exception"]
        held = [e for e in events if e["event"] == "HOLD"]
        if fault and held:
            break
        assert time.monotonic() < deadline, events
        time.sleep(0.01)
    assert {k: fault[0].get(k) for k in ("value", "rule", "rule_text")} == {
        "value": 4, "rule": 1, "rule_text": "unit=1:exception=4"}
    assert held[0]["delay_ms"] == 50


# --- Command line -------------------------------------------------------------------------

REPORT_CASES = [
    (["--seed", "42"], "Fault configuration: delay = 0ms, rules = 0, seed = 42\n"),
    (["--seed", "0x10", "--delay", "10-50", *faults("exception=4", "fc=3:close")],
     "Fault configuration: delay = 10-50ms, rules = 2, seed = 16\n"),
    (["--delay", "7"], r"Fault configuration: delay = 7ms, rules = 0, seed = \d+\n"),
]


@pytest.mark.parametrize("args, line", REPORT_CASES)
def test_report_names_delay_rules_and_seed_after_the_transport_line(start_simulator, args,
                                                                    line):
    sim = ip_sim(start_simulator, "tcp", *args)
    report = sim.stdout[:sim.stdout.index("Server started up")]
    assert re.search(r"IP configuration: port = \d+, connection t/o = 60.00s\n" + line + r"\n$",
                     report), report


REJECTED = [
    (["--delay", "100001"], "Invalid delay parameter"),
    (["--delay", "20-10"], "Invalid delay parameter"),
    (["--seed", "-1"], "Invalid seed parameter"),
    (["--seed", "18446744073709551616"], "Invalid seed parameter"),
    (faults("unit=5,every=0:lose=reply"),
     'Invalid fault rule "unit=5,every=0:lose=reply": every wants a count 1-4294967295'),
    (["-m", "udp", *faults("fc=3:close")],
     'Invalid fault rule "fc=3:close": close needs a connection, and MODBUS UDP has none'),
    (faults("bad-checksum"),
     'Invalid fault rule "bad-checksum": bad-checksum needs a CRC or LRC, and MODBUS/TCP has '
     'none'),
    (["-m", "enc", *faults("junk=1", "other-tid")],
     'Invalid fault rule "other-tid": other-tid needs a transaction id, and RTU over TCP has '
     'none'),
    (["-m", "ascii", "/nonexistent/tty", *faults("close")],
     'Invalid fault rule "close": close needs a connection, and Modbus ASCII has none'),
]


@pytest.mark.parametrize("args, message", REJECTED)
def test_rules_and_values_that_cannot_be_had_stop_the_start_up(kelvro_bin, args, message):
    run = subprocess.run([kelvro_bin, *args], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=10)
    assert (run.returncode, run.stdout, run.stderr) == (
        1, "", f"kelvro: {message}! Try -h for help.\n")
