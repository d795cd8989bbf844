#!/usr/bin/python3
"""valgrind memcheck over a short end-to-end run of every transport; run by `make memcheck`.

Each run starts kelvro under memcheck, sends a request of every function code it serves
(normal replies and exception replies) plus a few damaged frames, ends the simulator, and
reads valgrind's report. A run passes when memcheck saw no error, nothing is definitely,
indirectly or possibly lost, and the simulator ended the way the run meant it to.

How each run ends matters, because the simulator installs no signal handler and only leaves
its loop when a service cycle fails:

- RTU and ASCII over a pseudo-terminal: closing the master side makes the next read of the
  port fail, so the cycle returns an I/O error and the program leaves through its exit hook,
  which destroys the server. memcheck then sees the teardown as well: a destructor that
  leaked would show as lost memory, and --track-fds shows whether the port was closed.
- MODBUS/TCP, MODBUS/TCP Security, RTU over TCP and MODBUS UDP have no such way out that a
  master can take (a connection beyond what select() can watch is refused at accept, and
  descriptors running out only pause accepting), so they end like the simulator normally
  does, by SIGINT. The default action gives no exit hook, but memcheck still reports every
  error of the run and makes its leak check at the fatal signal: anything the service path
  allocated and dropped shows as lost, while what the live server and tables own is merely
  still reachable.

Traffic goes to 127.0.0.1 and a pseudo-terminal only; every run is bounded in time, and
every process started here is stopped by its PID. Exit status 0 when all runs pass.
"""
import argparse
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from modbus_frames import (  # noqa: E402
    LOCALHOST, ascii_frame, connect, crc16, free_port, lrc, mbap, rtu)
from certificates import (  # noqa: E402
    CLIENT_EXTENSIONS, MISSING, OPENSSL, SERVER_EXTENSIONS, make_ca, make_cert, role_extension,
    server_args)

START_TIMEOUT_S = 60.0      # valgrind start-up is slow
REPLY_TIMEOUT_S = 10.0      # a reply under memcheck, or the end of a run
EXIT_TIMEOUT_S = 60.0       # the leak check at the end
QUIET_S = 0.3               # silence that separates two RTU frames on the pseudo-terminal
VALGRIND_ERROR_STATUS = 99
SLAVE = 1
UDP_RETRY_S = 1.0
UDP_ATTEMPTS = 5

# (name, PDU, True when an exception reply is the right answer). Writes stay within the
# first references of slave 1.
REQUESTS = [
    ("read coils", bytes.fromhex("01 0000 0010"), False),
    ("read discrete inputs", bytes.fromhex("02 0000 0010"), False),
    ("read holding registers", bytes.fromhex("03 0000 000A"), False),
    ("read input registers", bytes.fromhex("04 0000 000A"), False),
    ("write single coil", bytes.fromhex("05 0003 FF00"), False),
    ("write single register", bytes.fromhex("06 0001 1234"), False),
    ("read exception status", bytes.fromhex("07"), False),
    ("diagnostics, return query data", bytes.fromhex("08 0000 A537"), False),
    ("write multiple coils", bytes.fromhex("0F 0000 000A 02 FF03"), False),
    ("write multiple registers", bytes.fromhex("10 0000 0002 04 0001 0002"), False),
    ("report slave id", bytes.fromhex("11"), False),
    ("read file record", bytes.fromhex("14 07 06 0003 0000 0002"), False),
    ("write file record", bytes.fromhex("15 0B 06 0004 0001 0002 1111 2222"), False),
    ("mask write register", bytes.fromhex("16 0001 00F2 0025"), False),
    ("read/write multiple registers", bytes.fromhex("17 0000 0003 0010 0002 04 AAAA BBBB"),
     False),
    ("read device id, basic", bytes.fromhex("2B 0E 01 00"), False),
    ("read device id, extended", bytes.fromhex("2B 0E 03 00"), False),
    ("read device id, one object", bytes.fromhex("2B 0E 04 80"), False),
    ("unknown function", bytes.fromhex("41"), True),
    ("read past the last reference", bytes.fromhex("03 FFFF 0002"), True),
    ("read quantity 0", bytes.fromhex("03 0000 0000"), True),
    ("diagnostics sub-function 1", bytes.fromhex("08 0001 0000"), True),
    ("MEI type 13", bytes.fromhex("2B 0D 01 00"), True),
    ("write byte count mismatch", bytes.fromhex("10 0000 0002 03 000000"), True),
    ("read PDU cut short", bytes.fromhex("03 00"), True),
]
# Over a TCP stream an RTU frame has no silence to end it: a frame shorter than its function
# code implies is still waiting for its rest, so it gets no reply there.
CUT_SHORT = "read PDU cut short"


class RunFailure(Exception):
    pass


def rtu_frame(address, pdu):
    return rtu(bytes([address]) + pdu)


def damaged_ascii_frame(address, pdu):
    """An ASCII frame whose LRC is one off."""
    data = bytes([address]) + pdu
    return ascii_frame(data, check=(lrc(data) + 1) & 0xFF)


def rtu_reply_length(data, request_frame):
    """Full length of the RTU reply that starts with `data`, or 0 while that is not known."""
    if len(data) < 3:
        return 0
    function = data[1]
    if function & 0x80:
        return 5
    if function in (1, 2, 3, 4, 17, 20, 21, 23):
        return 3 + data[2] + 2
    if function in (5, 6, 15, 16):
        return 8
    if function == 7:
        return 5
    if function == 8:
        return len(request_frame)
    if function == 22:
        return 10
    if function == 43:  # addr 2B 0E code conformity more next count {id length value}...
        position, count = 8, None
        if len(data) < 8:
            return 0
        count = data[7]
        for _ in range(count):
            if len(data) < position + 2:
                return 0
            position += 2 + data[position + 1]
        return position + 2
    return len(data)  # not a reply to anything sent here: judged by the caller


def check_reply(name, pdu, exception_expected, reply_pdu):
    if not reply_pdu:
        raise RunFailure(f"{name}: no reply")
    wanted = pdu[0] | 0x80 if exception_expected else pdu[0]
    if reply_pdu[0] != wanted:
        raise RunFailure(f"{name}: reply function {reply_pdu[0]:#04x}, expected {wanted:#04x}")


# ----------------------------------------------------------------------------- the drivers

def read_stream(sock, count):
    data = b""
    while len(data) < count:
        try:
            chunk = sock.recv(count - len(data))
        except (ConnectionResetError, socket.timeout, ssl.SSLError):
            break
        if not chunk:
            break
        data += chunk
    return data


def tcp_exchange(sock, transaction_id, pdu, sent_bytes=None):
    """Sends the request (or `sent_bytes`, the rest of it) and returns the reply PDU, or
    None when the connection closed."""
    sock.sendall(mbap(transaction_id, SLAVE, pdu) if sent_bytes is None else sent_bytes)
    header = read_stream(sock, 7)
    if len(header) < 7:
        return None
    body = read_stream(sock, struct.unpack(">H", header[4:6])[0] - 1)
    if struct.unpack(">H", header[:2])[0] != transaction_id:
        raise RunFailure(f"transaction id {header[:2].hex()} for {transaction_id}")
    return body


def drive_tcp(port, opener=None):
    """`opener()` makes a connection: plain by default, a TLS session for MODBUS/TCP Security
    (where a master that gives up on a request closes the session rather than half of it)."""
    secure = opener is not None
    opener = opener or (lambda: connect(port, REPLY_TIMEOUT_S))
    # Requests spread over three connections that stay open side by side.
    socks = [opener() for _ in range(3)]
    try:
        for number, (name, pdu, exception_expected) in enumerate(REQUESTS):
            check_reply(name, pdu, exception_expected,
                        tcp_exchange(socks[number % 3], number + 1, pdu))
        # Two requests in one segment, then one dribbled in two pieces.
        socks[0].sendall(mbap(500, SLAVE, REQUESTS[2][1]) + mbap(501, SLAVE, REQUESTS[0][1]))
        for expected in (500, 501):
            header = read_stream(socks[0], 7)
            read_stream(socks[0], struct.unpack(">H", header[4:6])[0] - 1)
            if struct.unpack(">H", header[:2])[0] != expected:
                raise RunFailure("pipelined replies out of order")
        request = mbap(502, SLAVE, REQUESTS[3][1])
        socks[1].sendall(request[:4])
        time.sleep(0.2)
        check_reply("request in two pieces", REQUESTS[3][1], False,
                    tcp_exchange(socks[1], 502, REQUESTS[3][1], request[4:]))
    finally:
        for sock in socks:
            sock.close()
    # These close the connection without a reply: protocol id 1, and a request that the
    # master cuts off and gives up on.
    for bad, give_up in ((mbap(600, SLAVE, REQUESTS[2][1], protocol=1), False),
                         (mbap(601, SLAVE, REQUESTS[2][1])[:9], True)):
        with opener() as sock:
            sock.sendall(bad)
            if give_up and secure:
                continue
            if give_up:
                sock.shutdown(socket.SHUT_WR)
            if read_stream(sock, 1):
                raise RunFailure("a damaged request got a reply")


def rtu_over_tcp_exchange(sock, pdu):
    frame = rtu_frame(SLAVE, pdu)
    sock.sendall(frame)
    data = b""
    while True:
        needed = rtu_reply_length(data, frame)
        if needed and len(data) >= needed:
            break
        chunk = read_stream(sock, max(needed - len(data), 1))
        if not chunk:
            return None
        data += chunk
    if crc16(data[:-2]) != struct.unpack("<H", data[-2:])[0]:
        raise RunFailure(f"bad CRC in reply {data.hex()}")
    return data[1:-2]


def drive_rtu_over_tcp(port):
    socks = [connect(port, REPLY_TIMEOUT_S) for _ in range(2)]
    try:
        for number, (name, pdu, exception_expected) in enumerate(REQUESTS):
            if name == CUT_SHORT:
                continue
            check_reply(name, pdu, exception_expected,
                        rtu_over_tcp_exchange(socks[number % 2], pdu))
    finally:
        for sock in socks:
            sock.close()
    # A damaged CRC closes the connection without a reply.
    with connect(port, REPLY_TIMEOUT_S) as sock:
        frame = bytearray(rtu_frame(SLAVE, REQUESTS[2][1]))
        frame[-1] ^= 0xFF
        sock.sendall(frame)
        if read_stream(sock, 1):
            raise RunFailure("a frame with a bad CRC got a reply")


def udp_exchange(sock, transaction_id, pdu):
    """Sends the request as a UDP master does, again after a second without reply (the
    server's receive buffer holds only a datagram or two, and memcheck is slow); replies to
    earlier requests are skipped."""
    for _ in range(UDP_ATTEMPTS):
        sock.send(mbap(transaction_id, SLAVE, pdu))
        deadline = time.monotonic() + UDP_RETRY_S
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            try:
                reply = sock.recv(300)
            except socket.timeout:
                break
            if struct.unpack(">H", reply[:2])[0] == transaction_id:
                return reply[7:]
    return None


def drive_udp(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect((LOCALHOST, port))
        # Dropped without a reply: a length field that does not match, a protocol id of 1.
        sock.send(mbap(700, SLAVE, REQUESTS[2][1])[:-1])
        sock.send(mbap(701, SLAVE, REQUESTS[2][1], protocol=1))
        for number, (name, pdu, exception_expected) in enumerate(REQUESTS):
            check_reply(name, pdu, exception_expected, udp_exchange(sock, number + 1, pdu))
        # Nothing came for the two damaged datagrams.
        sock.settimeout(QUIET_S * 3)
        try:
            reply = sock.recv(300)
        except socket.timeout:
            reply = None
        if reply is not None and struct.unpack(">H", reply[:2])[0] in (700, 701):
            raise RunFailure("a damaged datagram got a reply")


def read_pty(master, done, timeout=REPLY_TIMEOUT_S):
    """Reads from the pseudo-terminal until done(data) or the time-out."""
    data = b""
    deadline = time.monotonic() + timeout
    while not done(data):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([master], [], [], left)[0]:
            break
        try:
            data += os.read(master, 512)
        except OSError:
            break
    return data


def drive_rtu(master):
    for name, pdu, exception_expected in REQUESTS:
        frame = rtu_frame(SLAVE, pdu)
        os.write(master, frame)

        def whole(data, frame=frame):
            needed = rtu_reply_length(data, frame)
            return needed and len(data) >= needed
        reply = read_pty(master, whole)
        if reply and crc16(reply[:-2]) != struct.unpack("<H", reply[-2:])[0]:
            raise RunFailure(f"{name}: bad CRC in reply {reply.hex()}")
        check_reply(name, pdu, exception_expected, reply[1:-2])
        time.sleep(QUIET_S / 10)
    # No reply to a broadcast, nor to a frame with a bad CRC; silence ends each of them.
    damaged = bytearray(rtu_frame(SLAVE, REQUESTS[2][1]))
    damaged[-2] ^= 0xFF
    for frame in (rtu_frame(0, bytes.fromhex("06 0002 4321")), bytes(damaged)):
        os.write(master, frame)
        if read_pty(master, lambda data: bool(data), QUIET_S * 3):
            raise RunFailure("a broadcast or damaged frame got a reply")


def drive_ascii(master):
    frames = [(name, pdu, exception_expected, ascii_frame(bytes([SLAVE]) + pdu))
              for name, pdu, exception_expected in REQUESTS]
    for name, pdu, exception_expected, frame in frames:
        os.write(master, frame)
        reply = read_pty(master, lambda data: data.endswith(b"\n"))
        text = reply.strip()
        if not text.startswith(b":"):
            raise RunFailure(f"{name}: no reply")
        data = bytes.fromhex(text[1:].decode())
        if sum(data) & 0xFF:
            raise RunFailure(f"{name}: bad LRC in reply {text!r}")
        check_reply(name, pdu, exception_expected, data[1:-1])
    # No reply to a bad LRC, to a broadcast, nor to line noise between frames.
    for frame in (damaged_ascii_frame(SLAVE, REQUESTS[2][1]),
                  ascii_frame("00 06 0002 4321"), b"noise\r\n"):
        os.write(master, frame)
        if read_pty(master, lambda data: bool(data), QUIET_S * 3):
            raise RunFailure("a damaged frame, broadcast or noise got a reply")


# Roles of the MODBUS/TCP Security run: the master with a role may do everything, the one
# without is refused every request.
ROLES = "operator read * * *\noperator write * * *\n"


def make_certificates(folder):
    folder.mkdir()
    make_ca(folder, "ca", "/CN=memcheck CA")
    make_cert(folder, "server", "/CN=localhost", "ca", extensions=SERVER_EXTENSIONS)
    make_cert(folder, "operator", "/CN=master1", "ca",
              extensions=CLIENT_EXTENSIONS + role_extension("operator"))
    make_cert(folder, "norole", "/CN=master2", "ca", extensions=CLIENT_EXTENSIONS)
    (folder / "roles.txt").write_text(ROLES)


def tls_opener(folder, port, client):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(str(folder / "ca.pem"))
    if client is not None:
        context.load_cert_chain(str(folder / f"{client}.pem"), str(folder / f"{client}.key"))
    return lambda: context.wrap_socket(connect(port, REPLY_TIMEOUT_S),
                                       server_hostname=LOCALHOST)


def drive_tls(folder, port):
    drive_tcp(port, tls_opener(folder, port, "operator"))
    # A request that the master's role may not make, and a master without a certificate.
    with tls_opener(folder, port, "norole")() as sock:
        reply = tcp_exchange(sock, 700, REQUESTS[2][1])
        if reply != bytes([0x83, 0x01]):
            raise RunFailure(f"a refused role got {reply!r} instead of exception 01")
    try:
        with tls_opener(folder, port, None)() as sock:
            sock.sendall(mbap(701, SLAVE, REQUESTS[2][1]))
            if read_stream(sock, 1):
                raise RunFailure("a master without a certificate got a reply")
    except ssl.SSLError:
        pass  # TLS 1.2 refuses it inside the handshake, TLS 1.3 at its first read


# ------------------------------------------------------------------------- running a case

class Run:
    """kelvro under memcheck: start, wait until it serves, end, read the report."""

    def __init__(self, kelvro, valgrind, label, args, workdir):
        self.label = label
        self.log = workdir / f"{label.replace(' ', '_').replace('/', '_')}.valgrind.log"
        self.stdout = open(workdir / f"{self.log.stem}.stdout", "w+b")
        self.stderr = open(workdir / f"{self.log.stem}.stderr", "w+b")
        self.command = [valgrind, "--tool=memcheck", "--leak-check=full",
                        "--show-leak-kinds=definite,indirect,possible",
                        "--errors-for-leak-kinds=definite,indirect,possible",
                        f"--error-exitcode={VALGRIND_ERROR_STATUS}", "--track-fds=yes",
                        "--num-callers=30", f"--log-file={self.log}", str(kelvro), *args]
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=self.stdout,
                                     stderr=self.stderr)

    def output(self, stream):
        stream.flush()
        stream.seek(0)
        return stream.read().decode(errors="replace")

    def wait_serving(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while "Listening to network" not in self.output(self.stdout):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RunFailure(f"did not start: {self.output(self.stderr).strip()}")
            time.sleep(0.1)

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise RunFailure("did not end") from None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()


def parse_report(text):
    def number(pattern):
        match = re.search(pattern, text)
        return int(match.group(1).replace(",", "")) if match else None

    report = {
        "errors": number(r"ERROR SUMMARY: ([\d,]+) errors"),
        "allocs": number(r"total heap usage: ([\d,]+) allocs"),
        "frees": number(r"total heap usage: [\d,]+ allocs, ([\d,]+) frees"),
        "fds": number(r"FILE DESCRIPTORS: ([\d,]+) open"),
        "sockets": len(re.findall(r"Open AF_INET socket", text)),
        "ptys": len(re.findall(r"Open file descriptor \d+: /dev/pts/", text)),
    }
    no_leaks = "All heap blocks were freed -- no leaks are possible" in text
    for kind in ("definitely lost", "indirectly lost", "possibly lost", "still reachable"):
        report[kind] = 0 if no_leaks else number(kind + r": ([\d,]+) bytes")
    return report


def run_ip(kelvro, valgrind, workdir, label, mode):
    kind = socket.SOCK_DGRAM if mode == "udp" else socket.SOCK_STREAM
    port = free_port(kind)
    drive = {"tcp": drive_tcp, "enc": drive_rtu_over_tcp, "udp": drive_udp}[mode]
    return serve_until_sigint(Run(kelvro, valgrind, label, ["-m", mode, "-p", str(port)], workdir),
                              lambda: drive(port))


def serve_until_sigint(run, drive):
    """Starts run, lets drive() talk to it, ends it by SIGINT and judges it."""
    try:
        run.start()
        run.wait_serving()
        drive()
        run.proc.send_signal(signal.SIGINT)
        status = run.wait_exit()
        return finish(run, "SIGINT", status)
    finally:
        run.stop()


def run_tls(kelvro, valgrind, workdir, label, mode):
    if OPENSSL is None:
        raise RunFailure(MISSING)
    folder = workdir / "tls"
    try:
        make_certificates(folder)
    except subprocess.SubprocessError as failure:
        raise RunFailure(f"openssl could not make the certificates: {failure}") from failure
    port = free_port()
    run = Run(kelvro, valgrind, label,
              [*server_args(folder, port), "--roles", str(folder / "roles.txt")], workdir)
    return serve_until_sigint(run, lambda: drive_tls(folder, port))


def run_serial(kelvro, valgrind, workdir, label, mode):
    master, slave = os.openpty()
    run = Run(kelvro, valgrind, label, ["-m", mode, os.ttyname(slave)], workdir)
    try:
        run.start()
        run.wait_serving()
        # Only the simulator holds the terminal side now: closing the master hangs it up.
        os.close(slave)
        slave = None
        (drive_rtu if mode == "rtu" else drive_ascii)(master)
        os.close(master)
        master = None
        status = run.wait_exit()
        return finish(run, "exit hook", status)
    finally:
        for descriptor in (master, slave):
            if descriptor is not None:
                os.close(descriptor)
        run.stop()


def finish(run, ending, status):
    """Judges a run that has ended; returns its report with a list of problems."""
    report = parse_report(run.log.read_text(errors="replace"))
    report["ending"] = ending
    problems = []
    if report["errors"] is None:
        problems.append("no valgrind summary")
    elif report["errors"]:
        problems.append(f"{report['errors']} errors")
    if status == VALGRIND_ERROR_STATUS:
        problems.append("valgrind's error exit status")
    for kind in ("definitely lost", "indirectly lost", "possibly lost"):
        if report[kind]:
            problems.append(f"{report[kind]} bytes {kind}")
    if ending == "exit hook":
        if status not in (1, VALGRIND_ERROR_STATUS):
            problems.append(f"exit status {status}, expected 1")
        if "Shutting down server." not in run.output(run.stdout):
            problems.append("the exit hook did not run")
        # Nothing but the inherited descriptors may be left open once the server is gone.
        if report["sockets"] or report["ptys"]:
            problems.append(f"{report['sockets']} sockets and {report['ptys']} terminals "
                            f"still open at exit")
    elif status != -signal.SIGINT:
        problems.append(f"ended with status {status}, expected SIGINT")
    report["problems"] = problems
    report["log"] = str(run.log)
    return report


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build-memcheck"),
                        help="plain (unsanitized) CMake tree holding kelvro")
    parser.add_argument("--keep-logs", action="store_true",
                        help="keep valgrind's logs (their directory is printed)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    kelvro = pathlib.Path(args.build_dir) / "kelvro"
    valgrind = "valgrind"
    if not os.access(kelvro, os.X_OK):
        print(f"memcheck: {kelvro} is missing; build it first (make memcheck)", file=sys.stderr)
        return 1
    if subprocess.run([valgrind, "--version"], capture_output=True).returncode != 0:
        print("memcheck: valgrind is missing (sudo apt-get install -y valgrind)",
              file=sys.stderr)
        return 1

    runs = [("MODBUS/TCP", run_ip, "tcp"), ("MODBUS/TCP Security", run_tls, "tls"),
            ("RTU over TCP", run_ip, "enc"),
            ("MODBUS UDP", run_ip, "udp"), ("RTU on a pty", run_serial, "rtu"),
            ("ASCII on a pty", run_serial, "ascii")]
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="kelvro-memcheck-"))
    started = time.monotonic()
    failed = 0
    print(f"memcheck of {kelvro}: {len(REQUESTS)} requests of every kind per transport, "
          f"plus damaged frames.")
    for label, runner, mode in runs:
        began = time.monotonic()
        try:
            report = runner(kelvro, valgrind, workdir, label, mode)
        except (RunFailure, OSError) as problem:
            report = {"problems": [str(problem)], "ending": "-"}
        seconds = time.monotonic() - began
        problems = report["problems"]
        failed += bool(problems)
        if "errors" in report:
            print(f"  {label:<20} {report['ending']:<10} errors {report['errors']}, "
                  f"definitely lost {report['definitely lost']} B, indirectly lost "
                  f"{report['indirectly lost']} B, possibly lost {report['possibly lost']} B, "
                  f"still reachable {report['still reachable']} B; {report['allocs']} allocs, "
                  f"{report['frees']} frees; {seconds:.1f} s"
                  f"  {'FAIL: ' + '; '.join(problems) if problems else 'ok'}")
        else:
            print(f"  {label:<20} FAIL: {'; '.join(problems)}")
        if problems and report.get("log"):
            print(f"    see {report['log']}")
    print(f"memcheck took {time.monotonic() - started:.0f} s: "
          f"{'all transports clean' if not failed else f'{failed} run(s) failed'}.")
    if not failed and not args.keep_logs:
        shutil.rmtree(workdir)
    else:
        print(f"Logs in {workdir}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
