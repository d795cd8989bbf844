"""Modbus RTU and Modbus ASCII end to end: the built simulator on one side of a
pseudo-terminal, the test as the master on the other side with raw bytes, and pymodbus and
mbpoll through a socat pair of pseudo-terminals.

The simulator runs with the longest master-activity time-out, so it prints exactly one dot
per received frame and none while idle: counting dots tells when a frame has been handled,
which replaces sleeping. A reply is written before its cycle's dot, so once the dot is
there, anything the master has not read yet was sent for that frame.
"""
import os
import pathlib
import re
import select
import subprocess
import time
import tty

import pytest

from simulator import LISTENING, SHUTDOWN, Simulator, ascii_frame, log, rtu

FAST_BAUD = "115200"
QUIET_MASTER_TIMEOUT = "100"  # seconds: no idle cycles during a test
NOBODY = 65534


FRAMINGS = {"rtu": rtu, "ascii": ascii_frame}


class Line:
    """The master's end of the pseudo-terminal, raw, so bytes pass unchanged."""

    def __init__(self, fd):
        self.fd = fd
        tty.setraw(fd)

    def send(self, data):
        assert os.write(self.fd, data) == len(data)

    def receive(self, count, timeout=5.0):
        """Up to `count` bytes, whatever has come when the time-out runs out."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            data += os.read(self.fd, count - len(data))
        return data

    def pending(self):
        data = b""
        while select.select([self.fd], [], [], 0)[0]:
            data += os.read(self.fd, 4096)
        return data

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def cycles(sim):
    """Service cycles completed so far: one dot each (log lines have no dots)."""
    out = sim.stdout
    return out[out.index(LISTENING) + len(LISTENING):].count(".")


def wait_cycles(sim, count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while cycles(sim) < count:
        assert time.monotonic() < deadline, f"cycle {count} not done; stdout={sim.stdout!r}"
        time.sleep(0.002)


def open_pty():
    """A pseudo-terminal pair: the master's descriptor and the path of the slave side."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)  # the simulator opens the path itself
    return master, path


@pytest.fixture
def serial_sim(kelvro_bin):
    """Starts the simulator on a fresh pseudo-terminal; `sim.line` is the master's end."""
    started = []

    def start(mode, *args, baud=FAST_BAUD):
        master, path = open_pty()
        line = Line(master)
        sim = Simulator(kelvro_bin, ["-m", mode, "-b", baud, "-o", QUIET_MASTER_TIMEOUT,
                                     *args, path])
        started.append((sim, line))
        sim.wait_for(LISTENING)
        sim.line = line
        return sim

    yield start
    for sim, line in started:
        sim.stop()
        line.close()


@pytest.fixture
def pty_link(tmp_path):
    """Two linked pseudo-terminals with paths, for clients that open a device by name:
    the simulator opens the first, the client the second."""
    sim_side, client_side = tmp_path / "slave", tmp_path / "master"
    socat = subprocess.Popen(
        ["socat", "-d", "-d", f"pty,raw,echo=0,link={sim_side}",
         f"pty,raw,echo=0,link={client_side}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 5.0
        while not (sim_side.exists() and client_side.exists()):
            assert socat.poll() is None, "socat exited"
            assert time.monotonic() < deadline, "socat did not create its links"
            time.sleep(0.005)
        yield str(sim_side), str(client_side)
    finally:
        socat.kill()
        socat.wait()


# --- Modbus RTU ---------------------------------------------------------------------------

# (request, reply, log lines), in order, to slave 17 unless the address says otherwise.
# Addresses and PDUs in hex; rtu() adds the CRC to both.
RTU_EXCHANGES = [
    ("11 10 0020 0002 04 1234 ABCD", "11 10 0020 0002",
     [log(17, "writeHoldingRegisters from 33, 2 references")]),
    ("11 03 0020 0002", "11 03 04 1234 ABCD",
     [log(17, "readHoldingRegisters from 33, 2 references")]),
    # (0x1234 AND 0x00F2) OR (0x0025 AND NOT 0x00F2) = 0x0035
    ("11 16 0020 00F2 0025", "11 16 0020 00F2 0025",
     [log(17, "readHoldingRegisters from 33, 1 references"),
      log(17, "writeHoldingRegisters from 33, 1 references")]),
    # The write goes first, the read sees it.
    ("11 17 0020 0002 0021 0001 02 0102", "11 17 04 0035 0102",
     [log(17, "writeHoldingRegisters from 34, 1 references"),
      log(17, "readHoldingRegisters from 33, 2 references")]),
    ("11 0F 0000 000A 02 CD 01", "11 0F 0000 000A", [log(17, "writeCoils from 1, 10 references")]),
    ("11 05 0002 0000", "11 05 0002 0000", [log(17, "writeCoils from 3, 1 references")]),
    ("11 01 0000 000A", "11 01 02 C9 01", [log(17, "readCoils from 1, 10 references")]),
    ("11 07", "11 07 55", [log(17, "readExceptionStatus")]),
    ("11 08 0000 A537", "11 08 0000 A537", []),
    ("11 11", "11 11 08 56616E7472656C FF", [log(17, "reportRunIndicatorStatus")]),
    # Address 255 is a slave like any other on a serial line.
    ("FF 06 0001 BEEF", "FF 06 0001 BEEF",
     [log(255, "writeHoldingRegisters from 2, 1 references")]),
    ("11 03 0000 0000", "11 83 02", []),
    ("11 41", "11 C1 01", []),
]


def test_rtu_replies_and_log_lines(serial_sim):
    sim = serial_sim("rtu")
    # One frame with its CRC written out, low byte first, so that the helper is checked too.
    sim.line.send(bytes.fromhex("01 03 0000 0001 840A"))
    assert sim.line.receive(7) == bytes.fromhex("01 03 02 0000 B844")
    for request, reply, lines in RTU_EXCHANGES:
        sim.line.send(rtu(request))
        assert sim.line.receive(len(rtu(reply))) == rtu(reply), request
        for text in lines:
            sim.wait_for(text)
    wait_cycles(sim, 1 + len(RTU_EXCHANGES))
    assert sim.line.pending() == b""


# Each request is written together with three stray bytes in one write, so they reach the
# slave without a gap. A request whose length its header tells is complete at its last byte
# and answered, the stray bytes discarded; one that ends by silence only takes the stray
# bytes in, fails its CRC and is not answered.
FRAME_END_CASES = [
    ("01 03 0000 0001", "01 03 02 0000"),
    ("01 07", "01 07 55"),
    ("01 10 0000 0001 02 0007", "01 10 0000 0001"),
    ("01 0F 0000 0003 01 05", "01 0F 0000 0003"),
    ("01 16 0000 FFFF 0000", "01 16 0000 FFFF 0000"),
    ("01 17 0000 0001 0001 0001 02 0009", "01 17 02 0007"),
    ("01 08 0000 1234", None),
    ("01 11", None),
]


def test_rtu_frame_ends_at_its_predicted_length_or_by_silence(serial_sim):
    sim = serial_sim("rtu")
    for done, (request, reply) in enumerate(FRAME_END_CASES, start=1):
        sim.line.send(rtu(request) + b"\xff\xff\xff")
        if reply is not None:
            assert sim.line.receive(len(rtu(reply))) == rtu(reply), request
        wait_cycles(sim, done)
        assert sim.line.pending() == b"", request


def _reply_delay(line, request, reply):
    start = time.monotonic()
    line.send(request)
    first = line.receive(1)
    delay = time.monotonic() - start
    assert first + line.receive(len(reply) - 1) == reply
    return delay


@pytest.mark.parametrize("baud, tolerance_ms, frame_timeout_s", [
    ("300", "0", 0.146667),
    # 2 ms of silence from 38400 baud up, plus the gap tolerance
    ("115200", "20", 0.022),
], ids=["300-baud", "115200-baud-gap-tolerance-20"])
def test_rtu_reply_timing(serial_sim, baud, tolerance_ms, frame_timeout_s):
    """Ordering only, with lower bounds that a busy machine cannot break: every reply waits
    for frameTimeout of line silence before it is sent, a function 8 request additionally
    for frameTimeout of silence to end it; a request of predicted length does not."""
    sim = serial_sim("rtu", "-f", tolerance_ms, baud=baud)
    predicted, by_silence = [], []
    for _ in range(3):
        predicted.append(_reply_delay(sim.line, rtu("01 03 0000 0001"), rtu("01 03 02 0000")))
        by_silence.append(_reply_delay(sim.line, rtu("01 08 0000 0001"), rtu("01 08 0000 0001")))
    assert min(predicted) >= 0.95 * frame_timeout_s, predicted
    assert min(by_silence) >= 2 * 0.95 * frame_timeout_s, by_silence
    assert min(predicted) < 1.5 * frame_timeout_s, (predicted, by_silence)


def damaged(frame):
    return frame[:-1] + bytes([frame[-1] ^ 1])


# Frames that are dropped without a reply; each is followed by a good request.
RTU_DROPPED = [
    ("wrong-crc", damaged(rtu("01 03 0000 0001"))),
    # A damaged broadcast write must not reach any slave.
    ("wrong-crc-broadcast", damaged(rtu("00 06 0001 1234"))),
    ("three-bytes", bytes.fromhex("01 03 00")),
    # A valid echo request with a correct CRC, 300 bytes: longer than any frame can be.
    ("300-byte-stream", rtu("01 08 0000" + "55" * 294)),
]


def test_rtu_damaged_frames_are_dropped(serial_sim):
    sim = serial_sim("rtu")
    good = rtu("01 08 0000 0001")
    done = 0
    for name, bad in RTU_DROPPED:
        sim.line.send(bad)
        done += 1
        wait_cycles(sim, done)
        assert sim.line.pending() == b"", name
        assert "\rSlave" not in sim.stdout, name
        sim.line.send(good)
        assert sim.line.receive(len(good)) == good, name
        done += 1
        wait_cycles(sim, done)


# --- Both framings ------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["rtu", "ascii"])
def test_broadcast_write_reaches_slaves_1_to_254_without_reply(serial_sim, mode):
    frame = FRAMINGS[mode]
    sim = serial_sim(mode)
    sim.line.send(frame("00 10 0040 0002 04 CAFE F00D"))
    wait_cycles(sim, 1)
    assert sim.line.pending() == b""
    expected = "".join(log(slave, "writeHoldingRegisters from 65, 2 references")
                       for slave in range(1, 255))
    out = sim.stdout
    assert expected + "." in out
    assert "Slave 255" not in out
    sim.line.send(frame("FE 03 0040 0002"))
    assert sim.line.receive(len(frame("FE 03 04 CAFE F00D"))) == frame("FE 03 04 CAFE F00D")
    sim.line.send(frame("FF 03 0040 0002"))
    assert sim.line.receive(len(frame("FF 03 04 0000 0000"))) == frame("FF 03 04 0000 0000")


@pytest.mark.parametrize("mode", ["rtu", "ascii"])
def test_single_address_leaves_other_slaves_alone(serial_sim, mode):
    """On a multi-drop line the requests for other slaves pass by: answering them would
    collide with the slave addressed."""
    frame = FRAMINGS[mode]
    sim = serial_sim(mode, "-a", "17")
    sim.line.send(frame("01 03 0000 0001"))
    wait_cycles(sim, 1)
    assert sim.line.pending() == b""
    sim.line.send(frame("11 03 0000 0001"))
    assert sim.line.receive(len(frame("11 03 02 0000"))) == frame("11 03 02 0000")
    sim.wait_for(log(17, "readHoldingRegisters from 1, 1 references"))
    assert "Slave   1" not in sim.stdout


@pytest.mark.parametrize("mode", ["rtu", "ascii"])
def test_closing_the_master_side_ends_the_program(serial_sim, mode):
    sim = serial_sim(mode)
    sim.line.close()
    assert sim.wait_exit() == 1
    assert sim.stderr == "I/O error!\n"
    assert sim.stdout.endswith(LISTENING + SHUTDOWN)


# --- Other programs on the same device ----------------------------------------------------

def _simulator_args(path):
    return ["-m", "rtu", "-b", FAST_BAUD, "-o", QUIET_MASTER_TIMEOUT, path]


def _assert_serves(line):
    line.send(rtu("01 03 0000 0001"))
    assert line.receive(len(rtu("01 03 02 0000"))) == rtu("01 03 02 0000")


def test_second_simulator_on_the_device_is_refused_until_the_first_exits(kelvro_bin):
    master, path = open_pty()
    line = Line(master)
    try:
        with Simulator(kelvro_bin, _simulator_args(path)) as first:
            first.wait_for(LISTENING)
            second = Simulator(kelvro_bin, _simulator_args(path))
            assert second.wait_exit() == 1
            assert second.stderr == "Port or socket open error!\n"
            assert second.stdout.endswith("\n" + SHUTDOWN)
            assert "Server started up successfully." not in second.stdout
            _assert_serves(line)
        with Simulator(kelvro_bin, _simulator_args(path)) as third:
            third.wait_for(LISTENING)
            _assert_serves(line)
    finally:
        line.close()


# Reads the device named on the command line until standard input closes, then prints
# how many bytes it took.
OTHER_READER = """
import os, select, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
taken = 0
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        if select.select([fd], [], [], 0.005)[0]:
            taken += len(os.read(fd, 1))
    except BlockingIOError:  # another reader is in the middle of a read
        pass
print(taken)
"""


def test_other_readers_taking_bytes_do_not_end_the_program(kelvro_bin):
    """Every byte wakes the simulator and the other readers; when one of those reads it
    first, the simulator finds nothing to read on a line that has not hung up."""
    master, path = open_pty()
    line = Line(master)
    readers = []
    try:
        with Simulator(kelvro_bin, _simulator_args(path)) as sim:
            sim.wait_for(LISTENING)
            readers = [subprocess.Popen(["/usr/bin/python3", "-c", OTHER_READER, path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                       for _ in range(4)]
            deadline = time.monotonic() + 5.0
            for _ in range(2000):
                if sim.proc.poll() is not None or time.monotonic() > deadline:
                    break
                line.send(b"\x00")
                time.sleep(0.0005)
            taken = sum(int(reader.communicate(timeout=10)[0]) for reader in readers)
            assert sim.proc.poll() is None, f"ended: stderr={sim.stderr!r}"
            assert taken > 0, "the other readers took no byte: nothing was tested"
            # The zero bytes end as frames that get no answer: too short, failing their
            # CRC, or broadcasts. Let the last one end.
            time.sleep(0.05)
            assert line.pending() == b""
            _assert_serves(line)
            assert sim.stderr == ""
    finally:
        for reader in readers:
            reader.kill()
            reader.wait()
        line.close()


# --- Modbus ASCII -------------------------------------------------------------------------

ASCII_REQUEST = b":010300000001FB\r\n"
ASCII_REPLY = b":0103020000FA\r\n"

# (case, what the master writes, the reply or None when the frame is dropped)
ASCII_CASES = [
    ("cr-lf", ASCII_REQUEST, ASCII_REPLY),
    ("lf-only", b":010300000001FB\n", ASCII_REPLY),
    ("cr-among-digits", b":01030000\r0001FB\n", ASCII_REPLY),
    ("noise-before-colon", b"\x00zz 1A\r\n;" + ASCII_REQUEST, ASCII_REPLY),
    ("second-colon-restarts", b":0110000:" + ASCII_REQUEST[1:], ASCII_REPLY),
    ("odd-last-digit-ignored", b":010300000001FB7\r\n", ASCII_REPLY),
    # Dropped at the offending character, without waiting for the end of the line.
    ("lower-case-digits", b":010300000001fb", None),
    ("control-character", b":0103\x01", None),
    ("wrong-lrc", b":010300000001FC\r\n", None),
    ("no-address", b":00\r\n", None),
]

# Served after the cases: exact texts of writes, reads and an exception.
ASCII_EXCHANGES = [
    ("11 10 0020 0002 04 1234 ABCD", "11 10 0020 0002",
     log(17, "writeHoldingRegisters from 33, 2 references")),
    ("11 04 0020 0002", "11 04 04 1234 ABCD", log(17, "readInputRegisters from 33, 2 references")),
    ("11 0F 0000 000A 02 CD 01", "11 0F 0000 000A", log(17, "writeCoils from 1, 10 references")),
    ("11 02 0000 000A", "11 02 02 CD 01", log(17, "readInputDiscretes from 1, 10 references")),
    ("11 03 FFFF 0002", "11 83 02", log(17, "readHoldingRegisters from 65536, 2 references")),
]


def test_ascii_framing(serial_sim):
    # 7 data bits, odd parity and 2 stop bits are accepted for ASCII; a pseudo-terminal
    # passes the bytes unchanged whatever the line settings.
    sim = serial_sim("ascii", "-d", "7", "-p", "odd", "-s", "2")
    done = 0
    for name, sent, reply in ASCII_CASES:
        sim.line.send(sent)
        if reply is None:
            done += 1
            wait_cycles(sim, done)
            assert sim.line.pending() == b"", name
            sent, reply = ASCII_REQUEST, ASCII_REPLY
            sim.line.send(sent)
        assert sim.line.receive(len(reply)) == reply, name
        done += 1
    for request, reply, text in ASCII_EXCHANGES:
        sim.line.send(ascii_frame(request))
        assert sim.line.receive(len(ascii_frame(reply))) == ascii_frame(reply), request
        sim.wait_for(text)
    wait_cycles(sim, done + len(ASCII_EXCHANGES))
    assert sim.line.pending() == b""


# --- Start-up failures --------------------------------------------------------------------

# (arguments, device, standard error); the device is a pseudo-terminal unless named.
START_UP_FAILURES = [
    pytest.param(["-m", "rtu", "-d", "7"], "pty", "Configuration setting not supported!\n",
                 id="rtu-7-data-bits"),
    pytest.param(["-m", "rtu", "-b", "14400"], "pty", "Configuration setting not supported!\n",
                 id="unsupported-baud-rate"),
    pytest.param(["-a", "0"], "pty", "Slave address 0 is illegal in this context!\n",
                 id="rtu-address-0"),
    pytest.param(["-m", "ascii", "-a", "0"], "pty",
                 "Slave address 0 is illegal in this context!\n", id="ascii-address-0"),
    pytest.param(["-m", "rtu"], "missing", "Port or socket open error!\n", id="missing-device"),
    pytest.param(["-m", "ascii"], "file", "Port or socket open error!\n", id="not-a-terminal"),
    pytest.param(["-m", "rtu"], "no-access", "No permission to access serial or TCP port!\n",
                 id="no-permission"),
]


def _drop_privileges():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


@pytest.mark.parametrize("args, device, error", START_UP_FAILURES)
def test_start_up_failure(kelvro_bin, tmp_path, args, device, error):
    master, path = open_pty()
    popen_args = {}
    try:
        if device == "missing":
            path = str(tmp_path / "ttyUSB9")
        elif device == "file":
            path = str(tmp_path / "plain-file")
            pathlib.Path(path).write_bytes(b"")
        elif device == "no-access":
            os.chmod(path, 0)
            if os.geteuid() == 0:
                # Root opens any device; as nobody the simulator has no right to this one.
                popen_args["preexec_fn"] = _drop_privileges
        try:
            sim = Simulator(kelvro_bin, [*args, path], **popen_args)
        except PermissionError:
            pytest.skip("the binary cannot be run by an unprivileged user from here")
        assert sim.wait_exit() == 1
    finally:
        os.close(master)
    assert sim.stderr == error
    assert sim.stdout.endswith("\n" + SHUTDOWN)
    assert "Server started up successfully." not in sim.stdout


# --- Real masters -------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["rtu", "ascii"])
def test_pymodbus_serial_client(kelvro_bin, pty_link, mode):
    from pymodbus.client import ModbusSerialClient
    from pymodbus.framer.ascii_framer import ModbusAsciiFramer
    from pymodbus.framer.rtu_framer import ModbusRtuFramer

    sim_side, client_side = pty_link
    # No parity: pyserial cannot reopen a pseudo-terminal with parity once it has been set.
    with Simulator(kelvro_bin, ["-m", mode, "-b", "19200", "-p", "none", sim_side]) as sim:
        sim.wait_for(LISTENING)
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        client = ModbusSerialClient(client_side, framer=framer, baudrate=19200, parity="N",
                                    timeout=3)
        assert client.connect()
        try:
            assert not client.write_registers(100, [1, 0x8000, 65535], slave=9).isError()
            assert client.read_holding_registers(100, 3, slave=9).registers == [1, 0x8000, 65535]
            assert not client.write_register(101, 7, slave=9).isError()
            assert client.read_input_registers(101, 2, slave=9).registers == [7, 65535]
            assert not client.write_coils(20, [True, False, True], slave=9).isError()
            assert not client.write_coil(21, True, slave=9).isError()
            assert client.read_coils(20, 3, slave=9).bits[:3] == [True, True, True]
            assert client.read_holding_registers(100, 1, slave=10).registers == [0]
        finally:
            client.close()
        sim.wait_for(log(9, "readCoils from 21, 3 references"))


# (mbpoll arguments before the device, values after it, pattern expected in its output)
MBPOLL_RUNS = [
    (["-t", "4", "-r", "3"], ["1234", "40000"], r"Written 2 references"),
    (["-t", "4:hex", "-r", "3", "-c", "2"], [], r"\[3\]:\s+0x04D2\s+\[4\]:\s+0x9C40"),
    (["-t", "0", "-r", "2"], ["1", "0", "1"], r"Written 3 references"),
    (["-t", "0", "-r", "2", "-c", "3"], [], r"\[2\]:\s+1\s+\[3\]:\s+0\s+\[4\]:\s+1"),
    (["-t", "3", "-r", "4", "-c", "1"], [], r"\[4\]:\s+40000 \(-25536\)"),
]


def test_mbpoll_over_rtu(kelvro_bin, pty_link):
    sim_side, client_side = pty_link
    with Simulator(kelvro_bin, ["-m", "rtu", "-b", "19200", "-p", "even", sim_side]) as sim:
        sim.wait_for(LISTENING)
        for options, values, pattern in MBPOLL_RUNS:
            run = subprocess.run(
                ["mbpoll", "-m", "rtu", "-a", "7", "-b", "19200", "-P", "even", *options, "-1",
                 client_side, *values], capture_output=True, text=True, timeout=30)
            assert run.returncode == 0, run.stdout + run.stderr
            assert re.search(pattern, run.stdout), run.stdout
        sim.wait_for(log(7, "readInputRegisters from 4, 1 references"))
