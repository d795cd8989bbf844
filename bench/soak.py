#!/usr/bin/python3
"""Soak benchmark of kelvro's MODBUS/TCP server; run by `make soak` (about 65 s).

For 60 s the simulator serves, at the same time:

- 29 well-behaved masters: the closed-loop load generator, one Read Holding Registers request
  in flight per connection, reporting every 5 s the requests/s of the slice, the fewest
  requests any single connection got in it (a starved connection shows there even when the
  total looks healthy) and the worst latency;
- a churner that connects and disconnects over and over: closing at once, after one request,
  with a reset instead of a close, or before reading its reply;
- a malformed-ADU client that goes through a catalogue of bad input (wrong protocol id, length
  0, 255 and 259, garbage, truncated ADUs, bad PDUs, a request dribbled in byte by byte, a
  pipelined burst, replies never read), each case on a fresh connection;
- a staller that opens a connection, stops in the middle of a request (or sends nothing at
  all) and waits for the server to close it: the simulator runs with -c 10, so each stall
  must end by the idle time-out about 10 s after it began.

Why 29 + 3: the server keeps at most 32 connections, and a 33rd waits in the listen backlog
until a slot is free. With 29 load connections and three disruptive clients that each hold at
most one connection at a time, the table is full whenever the disruptive clients are all
connected, so the full-table path (listener not watched) is part of the run, yet no
well-behaved master is ever the one left waiting: every slot a load connection needs is its
own from the start. Had the load used all 32 slots, the disruptive clients would only ever
have sat in the backlog and never reached the server, which would prove nothing.

Before the soak, a short warm-up runs the same kinds of traffic once, so that every page the
run needs is touched; when all its connections are gone, the server's open descriptors
(/proc/PID/fd) and resident memory (VmRSS) are the baseline. After the soak and once the last
connection is gone, both must be back at the baseline. The verdict also needs every slice to
serve every load connection, and no time-out, error or wrong reply on them.

Traffic goes to 127.0.0.1 only; every process started here is stopped by its PID, whatever
happens. Exit status 0 when the verdict is good, 1 otherwise.
"""
import argparse
import json
import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from server_process import REPO, Server, free_port  # also puts tests/support on the path
from modbus_frames import LOCALHOST, mbap, recv_exact  # noqa: E402
from modbus_frames import connect as connect_port  # noqa: E402
IDLE_TIMEOUT_S = 10          # the server's -c: stalled connections are closed after this
MASTER_TIMEOUT_S = 3.0       # the server's default -o: its longest wait without traffic
REPLY_TIMEOUT_S = 3.0        # what the disruptive clients wait for a reply or a close
SETTLE_TIMEOUT_S = IDLE_TIMEOUT_S + 5.0  # for the server to drop every connection
# A slice in which one load connection got less than this share of the mean is starved.
STARVED_SHARE = 0.10
# Resident memory may differ from the baseline by this much (a few pages of noise).
RSS_TOLERANCE_KIB = 64
UNIT = 1


def read_holding(start=0, quantity=10):
    return struct.pack(">BHH", 3, start, quantity)


def read_reply(sock):
    """("reply", fc, header+pdu), ("closed", None, b"") or ("no answer", None, b"")."""
    try:
        header = recv_exact(sock, 7)
        if len(header) < 7:
            return "closed", None, header
        length = struct.unpack(">H", header[4:6])[0]
        body = recv_exact(sock, length - 1)
        if len(body) < length - 1 or not body:
            return "closed", None, header + body
    except (ConnectionResetError, BrokenPipeError):
        return "closed", None, b""
    except socket.timeout:
        return "no answer", None, b""
    return "reply", body[0], header + body


def wait_closed(sock, timeout):
    """True when the server closes (or resets) the connection within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def connect(timeout=REPLY_TIMEOUT_S):
    """A connection to the simulator under soak (its port is set once it runs)."""
    return connect_port(connect.port, timeout)


connect.port = 0


def reset_close(sock):
    """Closes with a TCP reset instead of a FIN (SO_LINGER with time 0)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Tally:
    """Counts per case and outcome, shared by a client thread and the report."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.unexpected = {}
        self.notes = []

    def add(self, case, outcome, expected=True):
        with self.lock:
            key = (case, outcome)
            self.counts[key] = self.counts.get(key, 0) + 1
            if not expected:
                self.unexpected[key] = self.unexpected.get(key, 0) + 1

    def note(self, text):
        with self.lock:
            self.notes.append(text)

    def total(self):
        with self.lock:
            return sum(self.counts.values())

    def unexpected_total(self):
        with self.lock:
            return sum(self.unexpected.values())


# The malformed-ADU catalogue. Each case runs on a fresh connection and returns its outcome
# and whether that is what a sound server does.

def case_bad_protocol_id(sock):
    sock.sendall(mbap(1, UNIT, read_holding(), protocol=1))
    outcome = read_reply(sock)[0]
    return outcome, outcome == "closed"


def case_length_0(sock):
    sock.sendall(mbap(2, UNIT, b"", length=0)[:6])
    outcome = read_reply(sock)[0]
    return outcome, outcome == "closed"


def case_length_255(sock):
    sock.sendall(mbap(3, UNIT, bytes(254), length=255))
    outcome = read_reply(sock)[0]
    return outcome, outcome == "closed"


def case_oversized_write(sock):
    # 126 registers: the ADU's length field becomes 259, beyond any valid ADU.
    pdu = struct.pack(">BHHB", 16, 0, 126, 252) + bytes(252)
    sock.sendall(mbap(4, UNIT, pdu))
    outcome = read_reply(sock)[0]
    return outcome, outcome == "closed"


def case_garbage(sock):
    sock.sendall(b"\xff\xfe" * 20 + b"GET / HTTP/1.0\r\n\r\n")
    outcome = read_reply(sock)[0]
    return outcome, outcome == "closed"


def case_truncated_then_eof(sock):
    # The header promises 6 bytes, 3 come, then the master half-closes.
    sock.sendall(mbap(5, UNIT, read_holding())[:10])
    sock.shutdown(socket.SHUT_WR)
    outcome = read_reply(sock)[0]
    return outcome, outcome == "closed"


def case_truncated_header_then_eof(sock):
    sock.sendall(mbap(6, UNIT, read_holding())[:4])
    sock.shutdown(socket.SHUT_WR)
    outcome = read_reply(sock)[0]
    return outcome, outcome == "closed"


def exception_case(pdu):
    """A well-framed request with a bad PDU: an exception reply, and the stream stays usable."""
    def run(sock):
        sock.sendall(mbap(7, UNIT, pdu))
        outcome, function, _ = read_reply(sock)
        if outcome != "reply":
            return outcome, False
        if function != (pdu[0] | 0x80):
            return "normal reply", False
        sock.sendall(mbap(8, UNIT, read_holding()))
        outcome, function, _ = read_reply(sock)
        return ("exception, then served" if outcome == "reply" and function == 3
                else f"exception, then {outcome}"), outcome == "reply" and function == 3
    return run


def case_byte_by_byte(sock):
    for byte in mbap(9, UNIT, read_holding()):
        sock.sendall(bytes([byte]))
        time.sleep(0.001)
    outcome, function, _ = read_reply(sock)
    return outcome, outcome == "reply" and function == 3


def case_pipelined_burst(sock):
    count = 16
    sock.sendall(b"".join(mbap(100 + i, UNIT, read_holding(i, 1 + i)) for i in range(count)))
    for i in range(count):
        outcome, function, data = read_reply(sock)
        if outcome != "reply" or function != 3 or struct.unpack(">H", data[:2])[0] != 100 + i:
            return f"reply {i + 1} of {count}: {outcome}", False
    return "all replies in order", True


def case_replies_unread(sock):
    sock.sendall(b"".join(mbap(i, UNIT, read_holding(0, 125)) for i in range(200)))
    time.sleep(0.05)
    reset_close(sock)
    return "sent, reset without reading", True


MALFORMED_CASES = [
    ("protocol id 1", case_bad_protocol_id),
    ("length 0", case_length_0),
    ("length 255", case_length_255),
    ("length 259 (126 registers)", case_oversized_write),
    ("garbage", case_garbage),
    ("truncated body, then EOF", case_truncated_then_eof),
    ("truncated header, then EOF", case_truncated_header_then_eof),
    ("unknown function 0x41", exception_case(b"\x41\x00\x00")),
    ("read past reference 65536", exception_case(read_holding(0xFFFF, 2))),
    ("read quantity 0", exception_case(read_holding(0, 0))),
    ("read PDU cut short", exception_case(b"\x03\x00")),
    ("write byte count mismatch", exception_case(struct.pack(">BHHB", 16, 0, 2, 3) + bytes(3))),
    ("diagnostics sub-function 1", exception_case(b"\x08\x00\x01\x00\x00")),
    ("request byte by byte", case_byte_by_byte),
    ("pipelined burst of 16", case_pipelined_burst),
    ("200 replies never read", case_replies_unread),
]


def malformed_client(stop, tally, rounds=None, pause=0.002):
    """Runs the catalogue over and over until `stop` (or for `rounds` rounds)."""
    done = 0
    while not stop.is_set() and (rounds is None or done < rounds):
        for name, case in MALFORMED_CASES:
            if stop.is_set():
                return
            try:
                sock = connect()
            except OSError as problem:
                tally.add(name, f"connect failed: {problem.strerror or problem}", False)
                continue
            try:
                outcome, expected = case(sock)
            except OSError as problem:
                outcome, expected = f"socket error: {problem}", False
            finally:
                sock.close()
            tally.add(name, outcome, expected)
            time.sleep(pause)
        done += 1


def churn_client(stop, tally, limit=None, pause=0.004):
    """Connects and disconnects over and over, in four manners, until `stop`."""
    manners = ("close at once", "one request, then close", "reset at once",
               "request, close before the reply")
    count = 0
    while not stop.is_set() and (limit is None or count < limit):
        manner = manners[count % len(manners)]
        count += 1
        try:
            sock = connect()
        except OSError as problem:
            tally.add(manner, f"connect failed: {problem.strerror or problem}", False)
            time.sleep(0.1)
            continue
        try:
            if manner == "close at once":
                sock.close()
            elif manner == "reset at once":
                reset_close(sock)
            elif manner == "one request, then close":
                sock.sendall(mbap(count & 0xFFFF, UNIT, read_holding()))
                outcome, function, _ = read_reply(sock)
                tally.add(manner, outcome, outcome == "reply" and function == 3)
                reset_close(sock)
                time.sleep(pause)
                continue
            else:
                sock.sendall(mbap(count & 0xFFFF, UNIT, read_holding()))
                sock.close()
            tally.add(manner, "done")
        except OSError as problem:
            tally.add(manner, f"socket error: {problem}", False)
            sock.close()
        time.sleep(pause)


STALLS = [
    ("silent after connect", b""),
    ("3 bytes of a header", mbap(1, UNIT, read_holding())[:3]),
    ("header without body", mbap(2, UNIT, read_holding())[:6]),
    ("half a body", mbap(3, UNIT, read_holding())[:9]),
]


def stall_client(stop, tally, end_at):
    """Stalls mid-request and times how long the server takes to close the connection."""
    number = 0
    while not stop.is_set() and time.monotonic() + SETTLE_TIMEOUT_S < end_at:
        name, prefix = STALLS[number % len(STALLS)]
        number += 1
        try:
            sock = connect()
        except OSError as problem:
            tally.add(name, f"connect failed: {problem.strerror or problem}", False)
            time.sleep(0.1)
            continue
        began = time.monotonic()
        try:
            if prefix:
                sock.sendall(prefix)
            closed = False
            # Short waits, so that a stop request is seen within a second.
            while not stop.is_set() and time.monotonic() - began < SETTLE_TIMEOUT_S:
                if wait_closed(sock, 1.0):
                    closed = True
                    break
            waited = time.monotonic() - began
            if closed:
                in_time = IDLE_TIMEOUT_S - 0.5 <= waited <= IDLE_TIMEOUT_S + MASTER_TIMEOUT_S + 1
                tally.add(name, "closed by the server", in_time)
                tally.note(f"{name}: closed after {waited:.2f} s")
            elif not stop.is_set():
                tally.add(name, f"still open after {waited:.0f} s", False)
        except OSError as problem:
            tally.add(name, f"socket error: {problem}", False)
        finally:
            sock.close()


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for_fds(server, wanted, timeout):
    """Waits until the server holds `wanted` descriptors; returns the last count seen."""
    deadline = time.monotonic() + timeout
    count = fd_count(server.proc.pid)
    while count != wanted and time.monotonic() < deadline:
        time.sleep(0.1)
        count = fd_count(server.proc.pid)
    return count


def loadgen_command(loadgen, port, clients, seconds, window=None):
    command = [str(loadgen), "-m", "tcp", "-H", LOCALHOST, "-p", str(port), "-c", str(clients),
               "-t", str(seconds), "-w", "0", "-j"]
    if window:
        command += ["-W", str(window)]
    return command


def run_threads(targets):
    threads = [threading.Thread(target=target, args=args, daemon=True) for target, args in targets]
    for thread in threads:
        thread.start()
    return threads


def warm_up(loadgen, server, args):
    """Every kind of traffic of the soak once, so that the baseline is taken warm."""
    stop = threading.Event()
    tally = Tally()
    threads = run_threads([(malformed_client, (stop, tally, 1)),
                           (churn_client, (stop, tally, 40))])
    done = subprocess.run(loadgen_command(loadgen, server.port, args.clients, args.warmup),
                          capture_output=True, text=True, timeout=args.warmup + 15)
    for thread in threads:
        thread.join(timeout=30)
    stop.set()
    if done.returncode != 0:
        raise RuntimeError(f"load generator failed in the warm-up: {done.stderr.strip()}")


def print_disruptive(title, tally):
    print(f"{title}: {tally.total()} connections")
    with tally.lock:
        for (case, outcome), count in sorted(tally.counts.items()):
            flag = "  UNEXPECTED" if (case, outcome) in tally.unexpected else ""
            print(f"  {case:<34} {outcome:<28} {count:>7}{flag}")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build-bench"),
                        help="CMake tree holding kelvro and bench/ (default: build-bench)")
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the soak")
    parser.add_argument("--window", type=float, default=5.0, help="report slice in seconds")
    parser.add_argument("--warmup", type=float, default=3.0, help="warm-up load in seconds")
    parser.add_argument("--clients", type=int, default=29, help="well-behaved connections")
    args = parser.parse_args()
    if args.seconds <= 0 or args.window <= 0 or args.warmup <= 0 or not 1 <= args.clients <= 29:
        parser.error("durations must be positive; clients 1 to 29 (32 slots, 3 disruptive)")
    return args


def main():
    args = parse_arguments()
    # A SIGTERM (from make or a CI time-out) unwinds through the finally below like Ctrl-C.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    build = pathlib.Path(args.build_dir)
    loadgen = build / "bench" / "kelvro_loadgen"
    kelvro_bin = build / "kelvro"
    for needed in (loadgen, kelvro_bin):
        if not os.access(needed, os.X_OK):
            print(f"soak: {needed} is missing; build the bench tree first", file=sys.stderr)
            return 1

    port = free_port(socket.SOCK_STREAM)
    connect.port = port
    server = Server("kelvro MODBUS/TCP",
                    [str(kelvro_bin), "-p", str(port), "-c", str(IDLE_TIMEOUT_S)], port, "tcp")
    stop = threading.Event()
    load = None
    threads = []
    windows = []
    final = None
    churn, malformed, stalls = Tally(), Tally(), Tally()
    print(f"Soak on 127.0.0.1: kelvro MODBUS/TCP -c {IDLE_TIMEOUT_S}, {args.seconds:g} s, "
          f"{args.clients} closed-loop load connections + churner + malformed-ADU client + "
          f"staller; {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}.")
    try:
        server.start()
        pid = server.proc.pid
        fds_at_start = fd_count(pid)
        warm_up(loadgen, server, args)
        fds_settled = wait_for_fds(server, fds_at_start, SETTLE_TIMEOUT_S)
        fds_before, rss_before = fd_count(pid), server.rss_kib()
        print(f"After the warm-up: {fds_before} open descriptors (at start-up {fds_at_start}"
              f"{'' if fds_settled == fds_at_start else ', did not settle'}), "
              f"VmRSS {rss_before} KiB.\n")

        end_at = time.monotonic() + args.seconds
        threads = run_threads([(churn_client, (stop, churn)),
                               (malformed_client, (stop, malformed)),
                               (stall_client, (stop, stalls, end_at))])
        load = subprocess.Popen(loadgen_command(loadgen, port, args.clients, args.seconds,
                                                args.window),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        print(f"{'slice':>5} {'seconds':>11} {'req/s':>9} {'min/conn':>9} {'max/conn':>9}"
              f" {'worst us':>9} {'timeouts':>9} {'errors':>7} {'srv fds':>8} {'VmRSS KiB':>10}")
        for line in load.stdout:
            record = json.loads(line)
            if "window" not in record:
                final = record
                continue
            record["fds"] = fd_count(pid) if server.alive() else None
            record["rss"] = server.rss_kib() if server.alive() else None
            windows.append(record)
            seconds = record["seconds"]
            mean = record["requests"] / args.clients
            print(f"{record['window']:>5} {record['start_seconds']:>5.0f}-"
                  f"{record['start_seconds'] + seconds:<5.0f} {record['rps']:>9.0f}"
                  f" {record['min_client_rps']:>9.0f}"
                  f" {record['max_client_requests'] / seconds if seconds else 0:>9.0f}"
                  f" {record['max_us']:>9} {record['timeouts']:>9}"
                  f" {record['connection_errors'] + record['bad_replies']:>7}"
                  f" {record['fds']!s:>8} {record['rss']!s:>10}"
                  f"{'  STARVED' if record['min_client_requests'] < STARVED_SHARE * mean else ''}",
                  flush=True)
        load.wait(timeout=30)
        load_error = load.stderr.read().strip()
        stop.set()
        for thread in threads:
            thread.join(timeout=SETTLE_TIMEOUT_S)
        alive = server.alive()
        death = "" if alive else server.error_text()
        fds_after = wait_for_fds(server, fds_before, SETTLE_TIMEOUT_S) if alive else None
        rss_after = server.rss_kib() if alive else None
    finally:
        stop.set()
        if load is not None and load.poll() is None:
            load.kill()
            load.wait()
        server.stop()

    print()
    print_disruptive("Churner", churn)
    print_disruptive("Malformed-ADU client", malformed)
    print_disruptive("Staller", stalls)
    delays = [float(note.split()[-2]) for note in stalls.notes]
    if delays:
        print(f"  stalled connections closed after {min(delays):.2f} to {max(delays):.2f} s "
              f"(idle time-out {IDLE_TIMEOUT_S} s)")
    print()

    verdicts = []

    def judge(text, ok):
        verdicts.append(ok)
        print(f"  [{'ok  ' if ok else 'FAIL'}] {text}")

    print("Verdict:")
    judge(f"server alive after the soak{'' if alive else f' (it died{death})'}", alive)
    if final is None:
        judge(f"load generator finished ({load_error or 'no result'})", False)
    else:
        starved = [w["window"] for w in windows
                   if w["min_client_requests"] < STARVED_SHARE * w["requests"] / args.clients]
        judge(f"every load connection served in every slice ({len(windows)} slices; fewest "
              f"requests per connection in a slice: "
              f"{min(w['min_client_requests'] for w in windows) if windows else '-'})",
              bool(windows) and not starved)
        judge(f"load connections: {final['requests']} requests, {final['rps']:.0f}/s, "
              f"p50 {final['p50_us']} us, p99 {final['p99_us']} us, worst {final['max_us']} us; "
              f"{final['timeouts']} time-outs, {final['errors']} errors",
              final["timeouts"] == 0 and final["errors"] == 0)
    judge(f"disruptive clients treated as expected ({churn.unexpected_total()} + "
          f"{malformed.unexpected_total()} + {stalls.unexpected_total()} unexpected outcomes; "
          f"{stalls.total()} stalls)",
          churn.unexpected_total() + malformed.unexpected_total() + stalls.unexpected_total() == 0
          and stalls.total() > 0)
    judge(f"open descriptors back to the baseline: {fds_before} after the warm-up, "
          f"{fds_after} after the soak", fds_after == fds_before)
    judge(f"resident memory back to the baseline: {rss_before} KiB after the warm-up, "
          f"{rss_after} KiB after the soak (tolerance {RSS_TOLERANCE_KIB} KiB)",
          rss_after is not None and rss_after <= rss_before + RSS_TOLERANCE_KIB)
    print(f"\nLoad average {os.getloadavg()[0]:.2f} at the end.")
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
