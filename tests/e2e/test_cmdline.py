"""The command line, through the real binary: what it prints, where, and its exit status.

Every case is one row of CASES. A row either expects the process to end by itself (banner,
usage screen, rejection) and compares exit status, standard output and standard error
exactly, or expects the configuration report: then only standard output up to the end of
the report is compared and the process is killed, because after the report the simulator
goes on to start its server. Those rows use high ports outside the ephemeral range and a
serial device that does not exist, so that whatever start-up does, it does not get in the
way of other tests.
"""
import os
import re
import select
import subprocess
import time
from dataclasses import dataclass

import pytest

from simulator import free_port

BANNER = (
    "kelvro 3.4 - Vantrel(tm) Modbus(R) Diagnostic Slave Simulator\n"
    "Copyright (c) Halvorn. All rights reserved.\n"
    "Visit https://www.halvorn.example for Modbus libraries and tools.\n"
    "\n"
)

# Several lines end in a space on purpose.
USAGE = BANNER + (
    "Usage: kelvro [OPTIONS] [SERIALPORT]\n"
    "Arguments: \n"
    "SERIALPORT    Serial port when using Modbus ASCII or Modbus RTU protocol \n"
    "              COM1, COM2 ...                on Windows \n"
    "              /dev/ttyS0, /dev/ttyS1 ...    on Linux \n"
    "General options:\n"
    "-m ascii      Modbus ASCII protocol\n"
    "-m rtu        Modbus RTU protocol (default if SERIALPORT set)\n"
    "-m tcp        MODBUS/TCP protocol (default otherwise)\n"
    "-m udp        MODBUS UDP\n"
    "-m enc        Encapsulated Modbus RTU over TCP\n"
    "-o #          Master activity time-out in seconds (1.0 - 100, 3 s is default)\n"
    "-a #          Slave address (1-255 for RTU/ASCII, 0-255 for TCP)\n"
    "Options for MODBUS/TCP, UDP and RTU over TCP:\n"
    "-p #          TCP port number (502 is default)\n"
    "-c #          Connection time-out in seconds (1.0 - 3600, 60 s is default)\n"
    "Options for Modbus ASCII and Modbus RTU:\n"
    "-b #          Baudrate (e.g. 9600, 19200, ...) (19200 is default)\n"
    "-d #          Databits (7 or 8 for ASCII protocol, 8 for RTU)\n"
    "-s #          Stopbits (1 or 2, 1 is default)\n"
    "-p none       No parity\n"
    "-p even       Even parity (default)\n"
    "-p odd        Odd parity\n"
    "-4 #          RS-485 mode, RTS on while transmitting and another # ms after\n"
    "Options for Modbus RTU:\n"
    "-f #          Tolerance for inter-frame gap detection in ms (0-20)\n"
)

# A serial device that cannot be opened, so a serial start-up fails at once.
NO_TTY = "/nonexistent/kelvro-test-tty"

# The last line of the report: the transport line followed by the empty line.
REPORT_END = re.compile(r"^(?:IP|Serial port) configuration: [^\n]*\n\n", re.M)

# glibc stops permuting arguments when POSIXLY_CORRECT is set; the cases expect GNU order.
ENV = {k: v for k, v in os.environ.items() if k != "POSIXLY_CORRECT"}


@dataclass(frozen=True)
class Exits:
    status: int
    stdout: str = ""
    stderr: str = ""


@dataclass(frozen=True)
class Report:
    stdout: str


def rejected(message):
    return Exits(1, stderr=f"kelvro: {message}! Try -h for help.\n")


def ip_report(protocol="MODBUS/TCP", address=-1, master="3.00", port=502, connection="60.00"):
    return Report(
        BANNER + f"Protocol configuration: {protocol}\n"
        f"Slave configuration: address = {address}, master activity t/o = {master}s\n"
        f"IP configuration: port = {port}, connection t/o = {connection}s\n\n"
    )


def serial_report(device, protocol="Modbus RTU, frame tolerance = 0ms", address=-1,
                  master="3.00", baud=19200, data=8, stop=1, parity="even"):
    return Report(
        BANNER + f"Protocol configuration: {protocol}\n"
        f"Slave configuration: address = {address}, master activity t/o = {master}s\n"
        f"Serial port configuration: {device}, {baud}, {data}, {stop}, {parity}\n\n"
    )


def case(args, expected):
    return pytest.param(args, expected, id=" ".join(args) or "(no arguments)")


UNRECOGNIZED = "Unrecognized option or missing option parameter"
COUNT = "Invalid number of parameters"

CASES = [
    # "--version" beats "--help", and both beat anything else wherever they stand.
    case(["--version"], Exits(0, BANNER)),
    case(["-x", "--version"], Exits(0, BANNER)),
    case(["--help", "--version"], Exits(0, BANNER)),
    case(["/dev/a", "/dev/b", "--version"], Exits(0, BANNER)),
    case(["--help"], Exits(0, USAGE)),
    case(["-m", "bogus", "--help"], Exits(0, USAGE)),
    case(["--Version"], rejected(UNRECOGNIZED)),
    # -h is an ordinary option: it acts when the scan reaches it.
    case(["-h"], Exits(0, USAGE)),
    case(["-h", "-a", "999"], Exits(0, USAGE)),
    case(["-a", "999", "-h"], rejected("Invalid address parameter")),
    case(["-m", "bogus", "-a", "999"], rejected("Invalid protocol parameter")),
    # Unknown options and missing values.
    case(["-x"], rejected(UNRECOGNIZED)),
    case(["-a"], rejected(UNRECOGNIZED)),
    case(["-p", "5020", "-o"], rejected(UNRECOGNIZED)),
    # Each value check, at and past its limits.
    case(["-m", "TCP"], rejected("Invalid protocol parameter")),
    case(["-a", "256"], rejected("Invalid address parameter")),
    case(["-a", "-2"], rejected("Invalid address parameter")),
    case(["-a", "4294967552"], rejected("Invalid address parameter")),  # low 32 bits: 256
    case(["-o", "0.99999"], rejected("Invalid time-out parameter")),  # 999 ms, not rounded up
    case(["-o", "100.001"], rejected("Invalid time-out parameter")),
    case(["-o", "-0.5"], rejected("Invalid time-out parameter")),
    case(["-o", "nan"], rejected("Invalid time-out parameter")),
    case(["-o", "inf"], rejected("Invalid time-out parameter")),
    case(["-o", "-1e10"], rejected("Invalid time-out parameter")),
    # 4294968296 ms would wrap to 1000 ms if the product were cut to 32 bits.
    case(["-o", "4294968.296"], rejected("Invalid time-out parameter")),
    case(["-c", "9.99999"], rejected("Invalid connection time-out parameter")),
    case(["-c", "3600.001"], rejected("Invalid connection time-out parameter")),
    case(["-c", "nan"], rejected("Invalid connection time-out parameter")),
    case(["-c", "4294977.296"], rejected("Invalid connection time-out parameter")),
    case(["-p", "0"], rejected("Invalid parity or port parameter")),
    case(["-p", "65536"], rejected("Invalid parity or port parameter")),
    case(["-p", "EVEN"], rejected("Invalid parity or port parameter")),
    case(["-p", "4294967296"], rejected("Invalid parity or port parameter")),  # low 32 bits: 0
    case(["-b", "0"], rejected("Invalid baudrate parameter")),
    case(["-b", "fast"], rejected("Invalid baudrate parameter")),  # no digits: 0
    case(["-d", "6"], rejected("Invalid databits parameter")),
    case(["-d", "9"], rejected("Invalid databits parameter")),
    case(["-s", "0"], rejected("Invalid stopbits parameter")),
    case(["-s", "3"], rejected("Invalid stopbits parameter")),
    case(["-4", "0"], rejected("Invalid RTS delay parameter")),
    case(["-4", "1001"], rejected("Invalid RTS delay parameter")),
    case(["-f", "21"], rejected("Invalid time parameter")),
    case(["-f", "-1"], rejected("Invalid time parameter")),
    case(["/dev/a", "-d", "9"], rejected("Invalid databits parameter")),
    case(["--model", ""], rejected("Invalid model file")),
    case(["--check-model="], rejected("Invalid model file")),
    # The pass-through's options: an endpoint that does not parse, values out of range, and
    # its own options without a device.
    case(["--upstream", "tcp://127.0.0.1:70000"], rejected(
        'Invalid upstream endpoint tcp://127.0.0.1:70000: bad port "70000" (1 to 65535)')),
    case(["--upstream-units", "1-300"], rejected("Invalid upstream units parameter")),
    case(["--upstream", "tcp://127.0.0.1", "--upstream-timeout", "0"],
         rejected("Invalid upstream time-out parameter")),
    case(["--upstream", "tcp://127.0.0.1", "--upstream-timeout", "100001"],
         rejected("Invalid upstream time-out parameter")),
    case(["--upstream-units", "1"], rejected("Option --upstream-units needs --upstream")),
    case(["--upstream-timeout", "50"], rejected("Option --upstream-timeout needs --upstream or --clone")),
    # Positional arguments against the protocol.
    case(["/dev/a", "/dev/b"], rejected(COUNT)),
    case(["-m", "tcp", "/dev/ttyS0"], rejected(COUNT)),
    case(["-m", "udp", "/dev/ttyS0"], rejected(COUNT)),
    case(["-m", "enc", "/dev/ttyS0"], rejected(COUNT)),
    case(["-m", "rtu"], rejected(COUNT)),
    case(["-m", "ascii", "/dev/a", "/dev/b"], rejected(COUNT)),
    # Accepted command lines and the report they give.
    case([], ip_report()),
    case([NO_TTY], serial_report(NO_TTY)),
    case([NO_TTY, "-m", "ascii", "-d", "7"], serial_report(NO_TTY, "Modbus ASCII", data=7)),
    case(["-m", "udp", "-p", "65535", "-a", "0x10", "-o", "1e2", "-c", "10"],
         ip_report("MODBUS UDP", 16, "100.00", 65535, "10.00")),
    case(["-m", "enc", "-p", "65001", "-a", "010", "-o", "100.0009", "-c", "3600"],
         ip_report("Encapsulated RTU over TCP", 8, "100.00", 65001, "3600.00")),
    # 1065 ms prints as 1.07 in single precision (1.06 in double); 0x1.4p3 s is 10 s.
    case(["-p", "65002", "-a", "12abc", "-o", "1.065", "-c", "0x1.4p3"],
         ip_report(address=12, master="1.07", port=65002, connection="10.00")),
    case(["-p", "65003", "-a", "abc"], ip_report(address=0, port=65003)),
    case(["-p", "65004", "-a", "4294967297"], ip_report(address=1, port=65004)),
    case(["-p", "65005", "-a", "5", "-a", " +7"], ip_report(address=7, port=65005)),
    case(["-a7", "-mudp", "-p65006"], ip_report("MODBUS UDP", 7, port=65006)),
    case(["-p", "65007", "-p", "odd"], ip_report(port=65007)),
    case(["-p", "odd", "-p", "5020", NO_TTY], serial_report(NO_TTY, parity="odd")),
    case(["-m", "rtu", "-f", "20", "-b", "-9600", "-s", "2", "-p", "none", "-4", "1000", NO_TTY],
         serial_report(NO_TTY, "Modbus RTU, frame tolerance = 20ms", baud=-9600, stop=2,
                       parity="none")),
    case(["-b", "4294967296", "-d", "07", NO_TTY],
         serial_report(NO_TTY, baud=4294967296, data=7)),
    case(["-b", "0x1C200", NO_TTY], serial_report(NO_TTY, baud=115200)),
    case(["-m", "rtu", "--", "-a"], serial_report("-a")),
    # Options of the other family are accepted and left out of the report.
    case(["-p", "65008", "-b", "9600", "-d", "7", "-s", "2", "-4", "5", "-f", "3"],
         ip_report(port=65008)),
    case([NO_TTY, "-c", "100", "-p", "65009"], serial_report(NO_TTY)),
]


def read_report(kelvro_bin, args, timeout=10.0):
    """Returns (stdout up to the end of the report, stderr) and leaves no process behind."""
    proc = subprocess.Popen([kelvro_bin, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        fd = proc.stdout.fileno()
        while not REPORT_END.search(out.decode(errors="replace")):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            out += chunk
    finally:
        proc.kill()
        _, err = proc.communicate(timeout=timeout)
    text = out.decode(errors="replace")
    end = REPORT_END.search(text)
    return (text[:end.end()] if end else text), err.decode(errors="replace")


@pytest.mark.parametrize("args, expected", CASES)
def test_command_line(kelvro_bin, args, expected):
    if isinstance(expected, Report):
        stdout, stderr = read_report(kelvro_bin, args)
        assert stdout == expected.stdout, f"stderr: {stderr!r}"
    else:
        result = subprocess.run([kelvro_bin, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=10, env=ENV)
        stdout = result.stdout
        if expected.stdout == USAGE:
            # The classic screen comes first, unchanged; the extended options follow it
            # under their own heading.
            assert stdout.startswith(USAGE)
            assert stdout[len(USAGE):].startswith("Extended options (long names only):\n")
            stdout = USAGE
        assert (result.returncode, stdout, result.stderr) == (
            expected.status, expected.stdout, expected.stderr)


# Options that add a line of their own after the fixed report lines ({dir}: a folder of
# the test's own). Without them the report is the one the cases above compare exactly.
REPORT_LINE_CASES = [
    (["--image", "{dir}/dev.img"], "Data image: {dir}/dev.img\n"),
    (["--load", "{dir}/values.txt"], "Values loaded from: {dir}/values.txt\n"),
    (["--trace"], "Frame trace: standard output, text\n"),
    (["--trace={dir}/trace.jsonl", "--trace-format=json"], "Frame trace: {dir}/trace.jsonl, json\n"),
    (["--trace-format=json", "--load", "{dir}/values.txt", "--image", "{dir}/dev.img"],
     "Data image: {dir}/dev.img\nValues loaded from: {dir}/values.txt\n"
     "Frame trace: standard output, json\n"),
    # A model's random draws use the seed: chosen when --seed gives none ({seed}).
    (["--model", "{dir}/model.yaml"], "Device model: {dir}/model.yaml\nModel seed: {seed}\n"),
    (["--image", "{dir}/dev.img", "--model={dir}/model.yaml", "--trace"],
     "Device model: {dir}/model.yaml\nModel seed: {seed}\nData image: {dir}/dev.img\n"
     "Frame trace: standard output, text\n"),
    # The device need not be there at start-up.
    (["--upstream", "tcp://127.0.0.1:1", "--upstream-units", "1-3,7", "--upstream-timeout", "250"],
     "Upstream device: tcp://127.0.0.1:1, units = 1-3,7, time-out = 250ms\n"),
    (["--upstream", "rtu:{dir}/tty"],
     "Upstream device: rtu:{dir}/tty:19200:8E1, units = all, time-out = 1000ms\n"),
    (["--seed", "5", "--model", "{dir}/model.yaml"],
     "Fault configuration: delay = 0ms, rules = 0, seed = 5\n"
     "Device model: {dir}/model.yaml\nModel seed: 5\n"),
]


@pytest.mark.parametrize("args, lines", REPORT_LINE_CASES)
def test_report_names_model_image_values_and_trace_after_the_transport_line(
        start_simulator, tmp_path, args, lines):
    (tmp_path / "values.txt").write_text("1 reg 1 7\n")
    (tmp_path / "model.yaml").write_text(
        "addresses: wire\ndevices:\n  - units: 1\n    points:\n"
        "      - {name: a, table: holding_registers, address: 0, type: u16}\n")
    port = free_port()
    sim = start_simulator("-p", str(port), *[arg.format(dir=tmp_path) for arg in args])
    report = sim.stdout[:sim.stdout.index("Server started up")]
    seed = re.search(r"^Model seed: (\d+)$", report, re.M)
    assert report.endswith(f"IP configuration: port = {port}, connection t/o = 60.00s\n"
                           + lines.format(dir=tmp_path, seed=seed and seed.group(1)) + "\n"), \
        report
