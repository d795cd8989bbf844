#!/usr/bin/python3
"""RTU round trip over a pseudo-terminal: kelvro -m rtu answering one master at a time.

For each baud rate the simulator is started on the slave side of a fresh pseudo-terminal
and this script, on the master side, sends Read Holding Registers requests (function 3,
10 registers from address 0, slave 1), one in flight, for a few seconds. It prints
requests/s and the time from the last request byte written to the first reply byte read
(p50/p99), next to the end-of-frame silence (frameTimeout) that the simulator derives from
the baud rate.

A pseudo-terminal moves bytes at memory speed whatever baud rate is set, so the figures
show the simulator's own waits and overhead, not the time the characters would take on a
wire. Every process started here is stopped again by its PID, whatever happens.
"""
import argparse
import os
import pathlib
import select
import struct
import subprocess
import sys
import tempfile
import time
import tty

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

from modbus_frames import rtu  # noqa: E402

LISTENING = b"Listening to network (Ctrl-C to stop)\n"
START_TIMEOUT_S = 5.0
STOP_TIMEOUT_S = 3.0
REPLY_TIMEOUT_S = 1.0
WARMUP_S = 0.3
GOAL_TOLERANCE_S = 0.001  # reply latency within 1 ms of frameTimeout

SLAVE = 1
REGISTERS = 10
MIN_FRAME_TIMEOUT_US = 2000


def f32(value):
    """Rounds to single precision, as each step of the simulator's computation does."""
    return struct.unpack("f", struct.pack("f", value))[0]


def frame_timeout_us(baud):
    """Four character times of 11 bits, rounded, at least 2000 us: the simulator computes
    it in single precision, so this does too."""
    t = f32(f32(f32(11.0 * 1000000.0) / f32(float(baud))) * 4.0)
    t = f32(t + 0.5)
    if not t > MIN_FRAME_TIMEOUT_US:
        return MIN_FRAME_TIMEOUT_US
    return int(t)


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, max(0, round(fraction * len(sorted_values)) - 1))
    return sorted_values[index]


class PtySimulator:
    """kelvro serving Modbus RTU on the slave side of a pseudo-terminal."""

    def __init__(self, kelvro, baud):
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        path = os.ttyname(slave)
        os.close(slave)
        # The log lines go to a file: nobody reads them, and a pipe would fill up.
        self.output = tempfile.TemporaryFile()
        # The longest master-activity time-out: no idle cycles while measuring.
        self.proc = subprocess.Popen(
            [str(kelvro), "-m", "rtu", "-b", str(baud), "-p", "none", "-o", "100", path],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)

    def wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            self.output.seek(0)
            text = self.output.read()
            if LISTENING in text:
                return
            if self.proc.poll() is not None:
                raise RuntimeError(f"kelvro exited with status {self.proc.returncode}: "
                                   f"{text.decode(errors='replace').strip()[-200:]}")
            time.sleep(0.01)
        raise RuntimeError("kelvro did not start listening")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)
        self.output.close()


def round_trip(fd, request, reply):
    """Sends one request; returns the seconds from the last byte written to the first
    byte of the reply read. Raises on a wrong or missing reply."""
    assert os.write(fd, request) == len(request)
    sent = time.perf_counter()
    first = None
    data = b""
    deadline = sent + REPLY_TIMEOUT_S
    while len(data) < len(reply):
        left = deadline - time.perf_counter()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"reply incomplete after {REPLY_TIMEOUT_S} s: {data.hex()}")
        chunk = os.read(fd, len(reply) - len(data))
        if first is None:
            first = time.perf_counter()
        data += chunk
    if data != reply:
        raise RuntimeError(f"wrong reply {data.hex()}, expected {reply.hex()}")
    return first - sent


def measure(kelvro, baud, seconds):
    request = rtu(bytes([SLAVE, 3, 0, 0, 0, REGISTERS]))
    reply = rtu(bytes([SLAVE, 3, 2 * REGISTERS]) + bytes(2 * REGISTERS))
    sim = PtySimulator(kelvro, baud)
    try:
        sim.wait_listening()
        warm_until = time.perf_counter() + WARMUP_S
        while time.perf_counter() < warm_until:
            round_trip(sim.master, request, reply)
        latencies = []
        start = time.perf_counter()
        end = start + seconds
        while time.perf_counter() < end:
            latencies.append(round_trip(sim.master, request, reply))
        elapsed = time.perf_counter() - start
    finally:
        sim.stop()
    latencies.sort()
    return {
        "rate": len(latencies) / elapsed,
        "p50": percentile(latencies, 0.50),
        "p99": percentile(latencies, 0.99),
        "count": len(latencies),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kelvro", default=str(REPO / "build-bench" / "kelvro"),
                        help="the simulator binary (default: build-bench/kelvro)")
    parser.add_argument("--seconds", type=float, default=3.0, help="measured time per rate")
    parser.add_argument("--rates", default="19200,115200", help="baud rates, comma-separated")
    parser.add_argument("--strict", action="store_true",
                        help="exit status 1 when the goal is missed")
    args = parser.parse_args()
    if not os.access(args.kelvro, os.X_OK):
        sys.exit(f"{args.kelvro}: no such executable; build it first")
    rates = [int(r) for r in args.rates.split(",") if r]
    seconds = min(max(args.seconds, 0.5), 30.0)

    print("Modbus RTU over a pseudo-terminal: read 10 holding registers, one request in flight")
    print("latency: last request byte written to first reply byte read")
    print(f"goal: p50 and p99 within {GOAL_TOLERANCE_S * 1000:.0f} ms of frameTimeout\n")
    print(f"{'baud':>7}  {'frameTimeout':>12}  {'requests/s':>10}  {'p50':>9}  {'p99':>9}  goal")
    missed = False
    for baud in rates:
        timeout_s = frame_timeout_us(baud) / 1e6
        result = measure(args.kelvro, baud, seconds)
        met = all(abs(result[p] - timeout_s) <= GOAL_TOLERANCE_S for p in ("p50", "p99"))
        missed = missed or not met
        print(f"{baud:>7}  {timeout_s * 1000:>9.3f} ms  {result['rate']:>10.1f}  "
              f"{result['p50'] * 1000:>6.3f} ms  {result['p99'] * 1000:>6.3f} ms  "
              f"{'met' if met else 'MISS'}")
    return 1 if args.strict and missed else 0


if __name__ == "__main__":
    sys.exit(main())
