"""The frame trace (--trace, --trace-format) end to end: every transport driven into the
drops and closes it can produce, with the reason and the values read back from the JSON
trace; decoded RX/TX pairs; the text trace among the log lines; the SIGUSR1 counters; and
what a trace file that fails does to serving and to start-up.

The JSON trace goes to a file that the tests poll: the simulator writes a cycle's lines
before it waits again, so a line that is due shows up without sleeping for it. Every line
read is parsed whole, so a line that is not valid JSON fails whichever test reads it.
"""
import json
import os
import re
import signal
import socket
import struct
import time

import pytest

from simulator import (LISTENING, SHUTDOWN, LOCALHOST, Simulator, ascii_frame, connect, crc16,
                       free_port, is_closed_by_peer, log, lrc, mbap, recv_exact, rtu)
from test_serial import FAST_BAUD, QUIET_MASTER_TIMEOUT, Line, open_pty

READ = bytes.fromhex("03 0000 0001")
TIME = re.compile(r"^\d\d:\d\d:\d\d\.\d{6}$")


class Trace:
    """The JSON trace file of one simulator."""

    def __init__(self, path):
        self.path = path

    def events(self):
        if not self.path.exists():
            return []
        events = [json.loads(line) for line in self.path.read_text().splitlines()]
        for event in events:
            assert TIME.match(event["time"]), event
        return events

    def wait(self, event, count=1, timeout=5.0, **fields):
        """The events named `event` whose fields include `fields`, once there are `count`."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.events() if e["event"] == event
                     and all(e.get(k) == v for k, v in fields.items())]
            if len(found) >= count:
                return found
            assert time.monotonic() < deadline, \
                f"no {count} x {event} {fields}; trace: {self.path.read_text()!r}"
            time.sleep(0.005)


def subset(expected, event):
    """The items of `event` that `expected` names, for a readable comparison."""
    return {key: event.get(key) for key in expected}


@pytest.fixture
def traced(kelvro_bin, tmp_path):
    """Starts a simulator on the transport named, with the JSON trace in a file; `sim.trace`
    reads it. IP transports get `sim.port`, serial ones `sim.line` and `sim.device`."""
    started = []

    def start(transport, *args):
        path = tmp_path / f"trace{len(started)}.jsonl"
        trace_args = [f"--trace={path}", "--trace-format=json"]
        line = None
        if transport in ("rtu", "ascii"):
            master, device = open_pty()
            line = Line(master)
            sim = Simulator(kelvro_bin, ["-m", transport, "-b", FAST_BAUD, "-o",
                                         QUIET_MASTER_TIMEOUT, *trace_args, *args, device])
            sim.line, sim.device = line, device
        else:
            port = free_port(socket.SOCK_DGRAM if transport == "udp" else socket.SOCK_STREAM)
            sim = Simulator(kelvro_bin, ["-m", transport, "-p", str(port), "-o",
                                         QUIET_MASTER_TIMEOUT, *trace_args, *args])
            sim.port = port
        started.append((sim, line))
        sim.wait_for(LISTENING)
        sim.trace = Trace(path)
        return sim

    yield start
    for sim, line in started:
        sim.stop()
        if line is not None:
            line.close()


def send(sim, transport, data):
    """Sends `data` as a master of the transport would. For the stream transports, returns
    whether the simulator closed the connection afterwards."""
    if transport in ("rtu", "ascii"):
        sim.line.send(data)
    elif transport == "udp":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(data, (LOCALHOST, sim.port))
    else:
        with connect(sim.port) as s:
            s.sendall(data)
            return is_closed_by_peer(s)
    return None


# --- DROP and the CLOSE it causes ---------------------------------------------------------

def crc_values(frame):
    """The CRC an RTU frame carries and the one its bytes call for."""
    return {"crc_received": int.from_bytes(frame[-2:], "little"),
            "crc_computed": crc16(frame[:-2])}


BAD_CRC = rtu("01 03 0000 0001")[:-1] + b"\x00"
BAD_LRC = ascii_frame("01 03 0000 0001", check=0x00)
SERVED_17 = {"unit": 1, "units_served": "17", "fc": 3, "ref": 1, "count": 1}

def drop(transport, args, sent, reason, values, name, reply=None):
    """A row of DROPS: what is sent on the transport (with the simulator's arguments), the
    DROP's reason and values, and the reply to a frame that follows the dropped one."""
    return pytest.param(transport, args, sent, reason, values, reply,
                        id=f"{transport}-{name}")


# The stream transports also close the connection: CLOSE frame_refused with the same
# drop_reason.
DROPS = [
    drop("tcp", (), mbap(1, 1, READ, protocol=1), "mbap_header_invalid",
         {"protocol_id": 1, "length_field": 6}, "protocol-id"),
    drop("tcp", (), mbap(1, 1, READ, length=255), "mbap_header_invalid",
         {"protocol_id": 0, "length_field": 255}, "length-field"),
    drop("tcp", ("-a", "17"), mbap(1, 1, READ), "unit_not_served", SERVED_17, "unit"),
    drop("udp", (), mbap(1, 1, READ, protocol=2), "mbap_header_invalid",
         {"protocol_id": 2, "length_field": 6}, "protocol-id"),
    drop("udp", (), struct.pack(">HHH", 1, 0, 0), "mbap_header_invalid",
         {"protocol_id": 0, "length_field": 0}, "header-only"),
    drop("udp", (), mbap(1, 1, READ) + b"\x00", "datagram_length_mismatch",
         {"datagram_length": 13, "length_field": 6}, "one-byte-more"),
    # Larger than the receive buffer: the real size is reported, not the bytes kept.
    drop("udp", (), mbap(1, 1, READ) + bytes(288), "datagram_length_mismatch",
         {"datagram_length": 300, "length_field": 6}, "300-bytes"),
    drop("udp", (), bytes.fromhex("0001 00"), "datagram_length_mismatch",
         {"datagram_length": 3, "length_field": None}, "three-bytes"),
    drop("udp", ("-a", "17"), mbap(1, 1, READ), "unit_not_served", SERVED_17, "unit"),
    drop("enc", (), BAD_CRC, "checksum_mismatch", crc_values(BAD_CRC), "crc"),
    drop("enc", ("-a", "17"), rtu("01 03 0000 0001"), "unit_not_served", SERVED_17, "unit"),
    drop("enc", (), bytes.fromhex("01 11 c0"), "frame_too_short", {"min_length": 4},
         "three-bytes"),
    drop("enc", (), bytes.fromhex("01 10 0000 007d fa") + bytes(20), "frame_too_long",
         {"max_length": 256}, "byte-count-250"),
    drop("rtu", (), BAD_CRC, "checksum_mismatch", crc_values(BAD_CRC), "crc"),
    # Five bytes of an eight-byte read, then silence: 2 ms ends a frame at 115200 baud.
    drop("rtu", (), rtu("01 03 0000 0001")[:5], "frame_cut_by_gap",
         {"expected_length": 8, "frame_timeout_us": 2000}, "cut-by-gap"),
    drop("rtu", (), bytes.fromhex("01 03 00"), "frame_too_short", {"min_length": 4},
         "three-bytes"),
    drop("rtu", (), rtu("01 08 0000" + "55" * 294), "frame_too_long", {"max_length": 256},
         "300-bytes"),
    drop("rtu", ("-a", "17"), rtu("01 03 0000 0001"), "unit_not_served", SERVED_17, "unit"),
    drop("rtu", ("-a", "9"), rtu("00 06 0001 1234"), "broadcast",
         {"unit": 0, "fc": 6, "ref": 2, "value": 0x1234}, "broadcast"),
    drop("ascii", (), BAD_LRC, "checksum_mismatch",
         {"lrc_received": 0, "lrc_computed": lrc(bytes.fromhex("01 03 0000 0001"))}, "lrc"),
    drop("ascii", (), b":0103000a0001\r\n", "invalid_character",
         {"character": ord("a"), "position": 7, "text": "0103000a"}, "lower-case-digit"),
    # A new ':' cuts the frame in progress; the frame it starts is served.
    drop("ascii", (), b":0103" + ascii_frame("01 03 0000 0001"), "frame_too_short",
         {"text": "0103"}, "cut-by-colon", reply=ascii_frame("01 03 02 0000")),
    drop("ascii", ("-a", "17"), ascii_frame("01 03 0000 0001"), "unit_not_served", SERVED_17,
         "unit"),
    drop("ascii", ("-a", "9"), ascii_frame("00 06 0001 1234"), "broadcast",
         {"unit": 0, "fc": 6, "ref": 2, "value": 0x1234}, "broadcast"),
]


@pytest.mark.parametrize("transport, args, sent, reason, values, reply", DROPS)
def test_drop_names_its_reason_and_values(traced, transport, args, sent, reason, values, reply):
    sim = traced(transport, *args)
    closed = send(sim, transport, sent)
    if reply is not None:
        assert sim.line.receive(len(reply)) == reply
    (drop,) = sim.trace.wait("DROP")
    assert drop["reason"] == reason
    assert subset(values, drop) == values
    assert drop["transport"] == transport
    # What the drop shows of the bytes is what was sent, as received.
    if "hex" in drop:
        assert sent.startswith(bytes.fromhex(drop["hex"])), drop
        assert drop["length"] == len(drop["hex"]) // 2
    if "text" in drop:
        assert drop["text"].encode() in sent, drop
    if transport in ("rtu", "ascii"):
        assert drop["device"] == sim.device
    else:
        assert (drop["peer"], drop.get("slot", -1)) == (LOCALHOST, 0 if closed is not None else -1)
    if transport in ("tcp", "enc"):
        assert closed
        (close,) = sim.trace.wait("CLOSE")
        assert subset({"reason": 0, "drop_reason": 0, "port": 0, "slot": 0}, close) == {
            "reason": "frame_refused", "drop_reason": reason, "port": drop["port"], "slot": 0}
    # Nothing was answered but the frame that followed, if any.
    if reply is not None:
        sim.trace.wait("TX")
    assert [e["event"] for e in sim.trace.events() if e["event"] in ("DROP", "TX")] == \
        ["DROP"] + (["TX"] if reply else [])
    if transport in ("rtu", "ascii"):
        assert sim.line.pending() == b""


@pytest.mark.parametrize("transport", ["tcp", "enc"])
def test_open_and_peer_closed_name_the_connection(traced, transport):
    sim = traced(transport)
    with connect(sim.port) as s:
        port = s.getsockname()[1]
        (opened,) = sim.trace.wait("OPEN")
    (closed,) = sim.trace.wait("CLOSE")
    expected = {"transport": transport, "peer": LOCALHOST, "port": port, "slot": 0}
    assert subset(expected, opened) == expected
    assert subset(expected, closed) == expected
    assert closed["reason"] == "peer_closed"


def test_full_when_the_32nd_slot_is_taken_and_the_33rd_master_waits(traced):
    sim = traced("tcp")
    masters = [connect(sim.port) for _ in range(33)]
    try:
        opened = sim.trace.wait("OPEN", count=32)
        assert sorted(e["slot"] for e in opened) == list(range(32))
        (full,) = sim.trace.wait("FULL")
        assert full["connections"] == 32
        assert "peer" not in full
        # A slot comes free: the master that waited in the backlog gets it.
        masters.pop(5).close()
        sim.trace.wait("CLOSE", reason="peer_closed", slot=5)
        (late,) = sim.trace.wait("OPEN", slot=5, port=masters[-1].getsockname()[1])
        masters[-1].sendall(mbap(1, 1, READ))
        assert recv_exact(masters[-1], 11) == mbap(1, 1, bytes.fromhex("03 02 0000"))
    finally:
        for m in masters:
            m.close()


# --- RX and TX ----------------------------------------------------------------------------

# (request PDU, RX fields, TX fields), in order on one connection to unit 1.
EXCHANGES = [
    ("10 0010 0002 04 1234 abcd",
     {"fc": 16, "name": "Write Multiple Registers", "ref": 17, "count": 2,
      "values": [0x1234, 0xabcd - 0x10000]},
     {"fc": 16, "ref": 17, "count": 2}),
    ("03 0010 0002",
     {"fc": 3, "name": "Read Holding Registers", "ref": 17, "count": 2},
     {"fc": 3, "values": [0x1234, 0xabcd - 0x10000]}),
    # Ten values written: the first eight are shown, the count tells the rest.
    ("10 0000 000a 14" + "0001" * 10, {"fc": 16, "count": 10, "values": [1] * 8},
     {"fc": 16, "count": 10}),
    ("0f 0000 000a 02 cd 01",
     {"fc": 15, "name": "Write Multiple Coils", "ref": 1, "count": 10,
      "values": [1, 0, 1, 1, 0, 0, 1, 1, 1, 0]},
     {"fc": 15, "ref": 1, "count": 10}),
    ("16 0010 00f2 0025", {"fc": 22, "ref": 17, "and_mask": 0xf2, "or_mask": 0x25},
     {"fc": 22, "and_mask": 0xf2, "or_mask": 0x25}),
    ("17 0010 0001 0020 0001 02 5555",
     {"fc": 23, "ref": 17, "count": 1, "write_ref": 33, "write_count": 1, "values": [0x5555]},
     {"fc": 23, "values": [0x35]}),
    ("03 ffff 0002", {"fc": 3, "ref": 65536, "count": 2},
     {"fc": 3, "name": "Read Holding Registers", "exception": 2,
      "exception_name": "illegal data address"}),
    ("41", {"fc": 65, "name": None},
     {"fc": 65, "exception": 1, "exception_name": "illegal function"}),
]


def test_rx_and_tx_decode_the_request_and_its_reply(traced):
    sim = traced("tcp")
    with connect(sim.port) as s:
        port = s.getsockname()[1]
        for tid, (pdu, rx_fields, tx_fields) in enumerate(EXCHANGES, start=1):
            request = mbap(tid, 1, bytes.fromhex(pdu))
            s.sendall(request)
            header = recv_exact(s, 6)
            reply = header + recv_exact(s, struct.unpack(">H", header[4:])[0])
            rx, tx = sim.trace.wait("RX", count=tid)[-1], sim.trace.wait("TX", count=tid)[-1]
            assert subset(rx_fields, rx) == rx_fields, pdu
            assert subset(tx_fields, tx) == tx_fields, pdu
            for event, wire in ((rx, request), (tx, reply)):
                assert bytes.fromhex(event["hex"]) == wire, pdu
                assert (event["length"], event["unit"]) == (len(wire), 1)
                assert (event["peer"], event["port"], event["slot"]) == (LOCALHOST, port, 0)
    assert "DROP" not in {e["event"] for e in sim.trace.events()}


def test_serial_rx_and_tx_show_the_frame_and_the_line_silence(traced):
    """RTU: the silence before a frame and before its reply; ASCII: the characters, the
    bytes they stand for, and the noise skipped before the ':'."""
    sim = traced("rtu")
    sim.line.send(rtu("05 03 0000 0001"))
    assert sim.line.receive(7) == rtu("05 03 02 0000")
    time.sleep(0.2)
    sim.line.send(rtu("05 06 0001 0007"))
    assert sim.line.receive(8) == rtu("05 06 0001 0007")
    rx = sim.trace.wait("RX", count=2)[-1]
    tx = sim.trace.wait("TX", count=2)[-1]
    assert bytes.fromhex(rx["hex"]) == rtu("05 06 0001 0007")
    assert subset({"device": 0, "unit": 0, "fc": 0, "ref": 0, "value": 0}, rx) == {
        "device": sim.device, "unit": 5, "fc": 6, "ref": 2, "value": 7}
    assert rx["silence_us"] >= 190000
    # A reply waits for the frame time-out of silence, 2 ms at 115200 baud.
    assert tx["silence_us"] >= 1900

    sim = traced("ascii")
    sim.line.send(b"\x00xy" + ascii_frame("05 03 0000 0001"))
    assert sim.line.receive(len(ascii_frame("05 03 02 0000"))) == ascii_frame("05 03 02 0000")
    (rx,) = sim.trace.wait("RX")
    (tx,) = sim.trace.wait("TX")
    assert subset({"text": 0, "bytes": 0, "skipped": 0, "unit": 0, "count": 0}, rx) == {
        "text": ascii_frame("05 03 0000 0001")[1:-2].decode(),
        "bytes": ascii_frame("05 03 0000 0001")[1:-2].decode(),
        "skipped": 3, "unit": 5, "count": 1}
    assert subset({"unit": 0, "fc": 0, "values": 0}, tx) == {"unit": 5, "fc": 3, "values": [0]}


# (transport, the request sent, what cut=5 lets through of its reply)
CUT_REPLIES = [
    ("tcp", mbap(7, 1, READ), mbap(7, 1, bytes.fromhex("03 02 0000"))[:5]),
    ("udp", mbap(7, 1, READ), mbap(7, 1, bytes.fromhex("03 02 0000"))[:5]),
    ("enc", rtu("01 03 0000 0001"), rtu("01 03 02 0000")[:5]),
    ("rtu", rtu("01 03 0000 0001"), rtu("01 03 02 0000")[:5]),
    ("ascii", ascii_frame("01 03 0000 0001"), ascii_frame("01 03 02 0000")[:5]),
]


@pytest.mark.parametrize("transport, sent, wire", CUT_REPLIES,
                         ids=[case[0] for case in CUT_REPLIES])
def test_tx_after_a_cut_shows_the_bytes_that_went(traced, transport, sent, wire):
    sim = traced(transport, "--fault=cut=5")
    if transport in ("rtu", "ascii"):
        sim.line.send(sent)
        assert sim.line.receive(len(wire)) == wire
    elif transport == "udp":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(sent, (LOCALHOST, sim.port))
            assert s.recv(300) == wire
    else:
        with connect(sim.port) as s:
            s.sendall(sent)
            assert recv_exact(s, len(wire)) == wire
    (tx,) = sim.trace.wait("TX")
    shown = tx["text"].encode() if transport == "ascii" else bytes.fromhex(tx["hex"])
    assert (tx["length"], shown) == (len(wire), wire)


# --- The text trace among the log lines ---------------------------------------------------

def test_text_trace_interleaves_with_the_log_lines(start_simulator):
    port = free_port()
    sim = start_simulator("-p", str(port), "-o", QUIET_MASTER_TIMEOUT, "--trace")
    with connect(port) as s:
        me = f"tcp {LOCALHOST}:{s.getsockname()[1]} slot 0"
        s.sendall(mbap(1, 1, READ))
        recv_exact(s, 11)
        sim.wait_for(f"{me} TX ")
    out = sim.wait_for(f"{me} CLOSE reason peer_closed\n")
    stamp = r"\r\d\d:\d\d:\d\d\.\d{6} "
    positions = []
    for pattern in (r"\nvalidateMasterIpAddr: accepting connection from 127\.0\.0\.1\n",
                    stamp + re.escape(f"{me} OPEN\n"),
                    stamp + re.escape(f"{me} RX length 12 hex 00 01 00 00 00 06 01 03 00 00"),
                    re.escape(log(1, "readHoldingRegisters from 1, 1 references")),
                    stamp + re.escape(f"{me} TX length 11 hex "),
                    stamp + re.escape(f"{me} CLOSE reason peer_closed\n")):
        match = re.search(pattern, out)
        assert match, (pattern, out)
        positions.append(match.start())
    assert positions == sorted(positions), out


# --- Counters on SIGUSR1 ------------------------------------------------------------------

def test_sigusr1_counts_what_was_sent(traced):
    sim = traced("tcp")
    with connect(sim.port) as s:
        for tid, pdu in enumerate(["03 0000 0001", "06 0000 0001", "41", "03 ffff 0002",
                                   "03 0000 0000"]):
            s.sendall(mbap(tid, 1, bytes.fromhex(pdu)))
            header = recv_exact(s, 6)
            recv_exact(s, struct.unpack(">H", header[4:])[0])
    with connect(sim.port) as s:
        s.sendall(mbap(9, 1, READ, protocol=5))
        assert is_closed_by_peer(s)
    sim.trace.wait("CLOSE", count=2)
    sim.proc.send_signal(signal.SIGUSR1)
    (counters,) = sim.trace.wait("COUNTERS")
    assert subset({"rx": 0, "tx": 0, "exceptions": 0, "drops": 0, "opened": 0, "closed": 0},
                  counters) == {
        "rx": 5, "tx": 5, "exceptions": {"1": 1, "2": 2},
        "drops": {"mbap_header_invalid": 1}, "opened": 2,
        "closed": {"peer_closed": 1, "frame_refused": 1}}
    assert "peer" not in counters
    # The counts go on from there: a second signal reports the totals so far.
    with connect(sim.port) as s:
        s.sendall(mbap(10, 1, READ))
        recv_exact(s, 11)
    sim.trace.wait("CLOSE", count=3)
    sim.proc.send_signal(signal.SIGUSR1)
    later = sim.trace.wait("COUNTERS", count=2)[-1]
    assert subset({"rx": 0, "tx": 0, "opened": 0, "closed": 0}, later) == {
        "rx": 6, "tx": 6, "opened": 3, "closed": {"peer_closed": 2, "frame_refused": 1}}
    assert sim.proc.poll() is None


# --- The trace file -----------------------------------------------------------------------

FULL_WARNING = "Trace file /dev/full: No space left on device! Tracing stopped.\n"


def test_failing_trace_file_warns_once_and_serving_goes_on(start_simulator):
    port = free_port()
    sim = start_simulator("-p", str(port), "-o", QUIET_MASTER_TIMEOUT, "--trace=/dev/full")
    with connect(port) as s:
        for tid in range(4):
            s.sendall(mbap(tid, 1, READ))
            assert recv_exact(s, 11) == mbap(tid, 1, bytes.fromhex("03 02 0000")), tid
            if tid == 0:
                sim.wait_for(FULL_WARNING, stream="stderr")
    sim.proc.send_signal(signal.SIGUSR1)
    with connect(port) as s:
        s.sendall(mbap(9, 1, READ))
        assert recv_exact(s, 11) == mbap(9, 1, bytes.fromhex("03 02 0000"))
    deadline = time.monotonic() + 5
    while sim.stdout.count(log(1, "readHoldingRegisters from 1, 1 references")) < 5:
        assert time.monotonic() < deadline, sim.stdout
        time.sleep(0.005)
    assert sim.stderr.count("Trace file") == 1
    assert sim.stderr.strip("\n") + "\n" == FULL_WARNING
    assert sim.proc.poll() is None


def test_trace_file_is_appended_and_created_with_mode_0644(kelvro_bin, tmp_path):
    old, new = tmp_path / "old.txt", tmp_path / "new.txt"
    old.write_text("kept\n")
    for path in (old, new):
        port = free_port()
        with Simulator(kelvro_bin, ["-p", str(port), f"--trace={path}"], umask=0) as sim:
            sim.wait_for(LISTENING)
            with connect(port) as s:
                s.sendall(mbap(1, 1, READ))
                recv_exact(s, 11)
            sim.wait_for(log(1, "readHoldingRegisters from 1, 1 references"))
            deadline = time.monotonic() + 5
            while " CLOSE " not in path.read_text():
                assert time.monotonic() < deadline, path.read_text()
                time.sleep(0.005)
        # The text trace goes to the file only, nothing of it to standard output.
        assert " RX " not in sim.stdout
    assert old.read_text().startswith("kept\n") and " RX length 12 " in old.read_text()
    assert new.stat().st_mode & 0o777 == 0o644
    # "08:31:02.123456 tcp 127.0.0.1:50512 slot 0 RX ..."
    assert [line.split()[5] for line in new.read_text().splitlines()] == [
        "OPEN", "RX", "TX", "CLOSE"]


# (arguments, exit status, standard error, what standard output ends with)
START_UP_FAILURES = [
    pytest.param(["--trace=/nonexistent/dir/x"], 1,
                 "Cannot open trace file /nonexistent/dir/x: No such file or directory!\n",
                 "\n" + SHUTDOWN, id="file-not-opened"),
    pytest.param(["--trace="], 1, "kelvro: Invalid trace file! Try -h for help.\n", "",
                 id="empty-file-name"),
    pytest.param(["--trace-format=xml"], 1, "kelvro: Invalid trace format! Try -h for help.\n",
                 "", id="unknown-format"),
]


@pytest.mark.parametrize("args, status, stderr, stdout_end", START_UP_FAILURES)
def test_trace_start_up_failures(kelvro_bin, args, status, stderr, stdout_end):
    sim = Simulator(kelvro_bin, ["-p", str(free_port()), *args])
    assert sim.wait_exit() == status
    assert sim.stderr == stderr
    assert sim.stdout.endswith(stdout_end)
    assert "Server started up successfully." not in sim.stdout
