#!/usr/bin/python3
"""Pipelined large writes: 1,000 Write Multiple Registers requests sent in one go on one
connection against the same requests sent one at a time; run by `make bench` (run_bench.py)
and on its own.

Each request writes 123 registers (function 16, 259 bytes in MBAP framing, 255 in RTU
framing). In a burst all 1,000 requests leave in one sendall while a reader thread collects
and checks the 1,000 replies; one at a time, each request waits for its reply before the
next is sent. A burst saves the round trips, so it should take no longer: when it does, the
connection's window is stalling, e.g. a receive window advertised at the handshake that the
server's buffer cannot honour leaves the master waiting on its TCP persist timer, which
turns a few hundredths of a second into several seconds.

Every round runs against a freshly started kelvro (standard output to /dev/null): the burst
and one at a time, each on its own connection, taking turns at going first. Every process started here is
stopped again by its PID, whatever happens.
"""
import argparse
import os
import socket
import statistics
import struct
import sys
import threading
import time

from server_process import REPO, Server, free_port
from modbus_frames import connect, mbap, recv_exact, rtu

REQUESTS = 1000
REGISTERS = 123  # the most one request can write
UNIT = 1
ROUNDS = 7
# Generous: the stalled burst this measurement exists for takes several seconds.
SOCKET_TIMEOUT_S = 20.0

# name, -m of kelvro, whether the goal judges it
TRANSPORTS = (("MODBUS/TCP", "tcp", True),
              ("RTU over TCP", "enc", False))


class BurstError(RuntimeError):
    """A reply that was missing or wrong; the message says which."""


def frames(option):
    """(requests, replies): the 1,000 requests and the replies they must get, in order."""
    header = struct.pack(">BHHB", 16, 0, REGISTERS, 2 * REGISTERS)
    requests, replies = [], []
    for number in range(REQUESTS):
        values = struct.pack(f">{REGISTERS}H", *((number + i) & 0xFFFF for i in range(REGISTERS)))
        reply = struct.pack(">BHH", 16, 0, REGISTERS)
        if option == "enc":
            requests.append(rtu(bytes([UNIT]) + header + values))
            replies.append(rtu(bytes([UNIT]) + reply))
        else:
            requests.append(mbap(number, UNIT, header + values))
            replies.append(mbap(number, UNIT, reply))
    return requests, replies


def check(received, expected, how):
    if received != expected:
        at = next((i for i, (a, b) in enumerate(zip(received, expected)) if a != b),
                  min(len(received), len(expected)))
        raise BurstError(f"{how}: {len(received)} of {len(expected)} reply bytes, first "
                         f"difference at byte {at}")


def burst(port, requests, replies):
    """Seconds from the start of one sendall of every request to the last reply checked."""
    sent, expected = b"".join(requests), b"".join(replies)
    received = []
    with connect(port, timeout=SOCKET_TIMEOUT_S) as sock:
        def read():
            try:
                received.append(recv_exact(sock, len(expected)))
            except OSError as problem:
                received.append(problem)
        reader = threading.Thread(target=read, daemon=True)
        started = time.perf_counter()
        reader.start()
        sock.sendall(sent)
        reader.join()
        elapsed = time.perf_counter() - started
    if isinstance(received[0], OSError):
        raise BurstError(f"burst: reading the replies failed: {received[0]}")
    check(received[0], expected, "burst")
    return elapsed


def one_at_a_time(port, requests, replies):
    """Seconds for every request sent after the reply to the one before."""
    with connect(port, timeout=SOCKET_TIMEOUT_S) as sock:
        started = time.perf_counter()
        for request, reply in zip(requests, replies):
            sock.sendall(request)
            answer = recv_exact(sock, len(reply))
            if answer != reply:
                check(answer, reply, "one at a time")
        return time.perf_counter() - started


WAYS = {"burst": burst, "single": one_at_a_time}


def measure(kelvro, option, rounds=ROUNDS):
    """{"burst": s, "single": s}, medians over `rounds` fresh kelvro processes."""
    requests, replies = frames(option)
    times = {"burst": [], "single": []}
    for number in range(rounds):
        port = free_port()
        server = Server(f"kelvro -m {option}", [str(kelvro), "-m", option, "-p", str(port)],
                        port, "tcp")
        try:
            try:
                server.start()
            except RuntimeError as problem:
                raise BurstError(f"kelvro -m {option}: {problem}") from problem
            # Whichever goes first pays for what a fresh process touches for the first time:
            # the two take turns.
            order = ("burst", "single") if number % 2 == 0 else ("single", "burst")
            try:
                for kind in order:
                    times[kind].append(WAYS[kind](port, requests, replies))
            except socket.timeout as problem:
                raise BurstError(f"no reply within {SOCKET_TIMEOUT_S:.0f} s") from problem
            if not server.alive():
                raise BurstError(f"kelvro -m {option} exited{server.error_text()}")
        finally:
            server.stop()
    return {kind: statistics.median(values) for kind, values in times.items()}


def figures_text(figures):
    """`0.031 s vs 0.045 s (x0.69)`: the burst, one at a time, and their ratio."""
    return (f"{figures['burst']:.3f} s vs {figures['single']:.3f} s "
            f"(x{figures['burst'] / figures['single']:.2f})")


def measure_all(kelvro, rounds=ROUNDS):
    """{transport name: figures, or the BurstError that stopped them}."""
    results = {}
    for name, option, _ in TRANSPORTS:
        try:
            results[name] = measure(kelvro, option, rounds)
        except (BurstError, OSError) as problem:
            results[name] = problem
    return results


def print_results(results, rounds=ROUNDS):
    print(f"Pipelined writes: {REQUESTS:,} Write Multiple Registers requests of {REGISTERS} "
          f"registers on one connection, sent in one\ngo (a reader thread checks the replies) "
          f"and one at a time; a fresh kelvro per round, median of {rounds}:")
    print(f"  {'server':<26}{'burst':>10}{'req/s':>9}{'one at a time':>16}{'req/s':>9}"
          f"{'ratio':>8}")
    for name, figures in results.items():
        label = f"kelvro {name}"
        if isinstance(figures, Exception):
            print(f"  {label:<26}  failed: {figures}")
            continue
        print(f"  {label:<26}{figures['burst']:>8.3f} s{REQUESTS / figures['burst']:>9.0f}"
              f"{figures['single']:>14.3f} s{REQUESTS / figures['single']:>9.0f}"
              f"{figures['burst'] / figures['single']:>8.2f}")
    print()


def judged(results):
    """(goal text, verdict True/False/None, detail) for each judged transport."""
    for name, _, judge in TRANSPORTS:
        if not judge:
            continue
        text = (f"kelvro {name}: {REQUESTS:,} pipelined FC 16 requests ({REGISTERS} "
                f"registers) no slower than one at a time")
        figures = results.get(name)
        if figures is None:
            yield text, None, "not measured"
        elif isinstance(figures, Exception):
            yield text, False, str(figures)
        else:
            yield text, figures["burst"] <= figures["single"], figures_text(figures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kelvro", default=str(REPO / "build-bench" / "kelvro"),
                        help="the simulator binary (default: build-bench/kelvro)")
    parser.add_argument("--rounds", type=int, default=ROUNDS,
                        help="fresh kelvro processes per transport; the median is reported")
    parser.add_argument("--strict", action="store_true",
                        help="exit status 1 when the goal is missed")
    args = parser.parse_args()
    if not os.access(args.kelvro, os.X_OK):
        sys.exit(f"{args.kelvro}: no such executable; build it first")
    if args.rounds < 1:
        parser.error("rounds must be positive")
    results = measure_all(args.kelvro, args.rounds)
    print_results(results, args.rounds)
    missed = False
    for text, ok, detail in judged(results):
        missed = missed or not ok
        print(f"  [{'met ' if ok else 'MISS'}] {text}: {detail}")
    return 1 if args.strict and missed else 0


if __name__ == "__main__":
    sys.exit(main())
