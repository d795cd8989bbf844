#!/usr/bin/python3
"""The cost of the pass-through (--upstream) in the load benchmark (run_bench.py, after the
load servers have stopped). Judged:

- at one connection, a MODBUS/TCP master's p50 latency through kelvro --upstream tcp://
  to a device (another kelvro serving its default image) at most 50 us above the same
  master talking to the device directly (a bare relay, kelvro_floor_server -u, is measured
  beside it: the least one more process on the way can add);
- the CPU time per request of the pass-through kelvro (its own user and system time over
  the run, /proc/PID/schedstat, divided by the replies it sent) at most 2.5x that of a
  kelvro serving the same request itself: the device behind it, over the same run. The
  device's figure over the direct run is shown beside it: there the master and the device
  each keep a CPU of their own, while through the pass-through three processes take turns
  on two, which raises every one's CPU time per request (the device's by 1.5 to 3.5 times
  on a busy 2-core machine) and is no cost of the pass-through;
- with 32 masters and an RTU device at 115200 baud on the other end of a pseudo-terminal
  pair (socat; the device is kelvro -m rtu), the requests per second at least 90 % of
  what the line's timing allows: per exchange the request's and the reply's characters
  (11 bits each at 8E1) and the silence of 1.75 ms that ends each frame above 19200 baud.

A pseudo-terminal moves bytes at once, so there the characters take no time; the rate is
also shown against the silences alone (the pass-through's rest after each reply, and the
time the device kelvro waits to see its request end), and one more run with the trace to
a file splits an exchange into the device's latency and the time from its reply to the
next request, which is what kelvro's queue and line timing add to the rest.

On its own: `bench/passthru_cost.py [--build-dir DIR] [--rounds N] [--seconds S]
[--warmup S]` (about 40 s with the defaults).
"""
import argparse
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from server_process import Server, free_port, load_arguments, schedstat_seconds

LATENCY_GOAL_US = 50.0
CPU_FACTOR_GOAL = 2.5
LINE_SHARE_GOAL = 0.90
DIRECT_LABEL = "direct"
PASSED_LABEL = "--upstream tcp://"
# kelvro_floor_server -u: a bare relay (select, recv, send, a dot), the least one more
# process between master and device can add; shown beside the pass-through, not judged.
RELAY_LABEL = "relay floor"
SERIAL_CLIENTS = 32
BAUD = 115200
BITS_PER_CHARACTER = 11  # 8E1: start, 8 data, parity, stop
# The end of a frame above 19200 baud, for both ends of the line.
FIXED_SILENCE_US = 1750.0
# The device kelvro -m rtu ends a request after 4 characters of silence, at least this.
MIN_DEVICE_FRAME_END_US = 2000.0
REGISTERS = 10  # the load generator reads 10 holding registers of unit 1
REQUEST_CHARACTERS = 8  # unit, function, address, quantity, CRC
REPLY_CHARACTERS = 5 + 2 * REGISTERS  # unit, function, byte count, registers, CRC
LISTENING = b"Listening to network"
START_TIMEOUT_S = 5.0
STOP_TIMEOUT_S = 3.0


def character_us(baud=BAUD):
    return BITS_PER_CHARACTER * 1e6 / baud


def line_exchange_us(baud=BAUD):
    """One exchange on the wire: both frames' characters, and the silence after each."""
    return ((REQUEST_CHARACTERS + REPLY_CHARACTERS) * character_us(baud)
            + 2 * FIXED_SILENCE_US)


def device_frame_end_us(baud=BAUD):
    """How long the device kelvro waits after a request's last byte: 4 characters."""
    return max(MIN_DEVICE_FRAME_END_US, 4 * character_us(baud))


def pty_exchange_us(baud=BAUD):
    """One exchange over a pseudo-terminal, where characters take no time: the device's
    wait for the request's end, then the pass-through's rest after the reply."""
    return device_frame_end_us(baud) + FIXED_SILENCE_US


class PtyDevice:
    """socat joining two pseudo-terminals, and kelvro -m rtu at BAUD serving one of them;
    the pass-through opens the other. Stopped by PID."""

    def __init__(self, kelvro):
        self.folder = tempfile.TemporaryDirectory(prefix="kelvro-passthru-")
        self.device_path = os.path.join(self.folder.name, "ttyDEVICE")
        self.gateway_path = os.path.join(self.folder.name, "ttyGATEWAY")
        self.kelvro = kelvro
        self.socat = None
        self.device = None
        self.output = tempfile.TemporaryFile()

    def start(self):
        self.socat = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={self.device_path}",
             f"pty,raw,echo=0,link={self.gateway_path}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait(lambda: os.path.exists(self.gateway_path) and
                   os.path.exists(self.device_path), self.socat, "socat made no pty pair")
        # The longest master-activity time-out: no idle cycles while measuring.
        self.device = subprocess.Popen(
            [str(self.kelvro), "-m", "rtu", "-b", str(BAUD), "-p", "even", "-o", "100",
             self.device_path],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        self._wait(self._listening, self.device, "the RTU device did not start listening")

    def _listening(self):
        self.output.seek(0)
        return LISTENING in self.output.read()

    @staticmethod
    def _wait(ready, proc, why):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if ready():
                return
            if proc.poll() is not None:
                raise RuntimeError(f"{why} (status {proc.returncode})")
            time.sleep(0.02)
        raise RuntimeError(why)

    def stop(self):
        for proc in (self.device, self.socat):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=STOP_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.output.close()
        self.folder.cleanup()


def _run(loadgen, server, clients, load, device=None):
    """run_bench.run_load, with the CPU time per request from schedstat (ns, where
    /proc/PID/stat counts 10 ms ticks); with `device`, that server's too, over the same run,
    as "device_cpu_us_per_request"."""
    import run_bench  # here: run_bench imports this module
    before = schedstat_seconds(server.proc.pid)
    device_before = schedstat_seconds(device.proc.pid) if device else None
    figures = run_bench.run_load(loadgen, server, "tcp", clients, load)
    if "failure" not in figures and figures.get("replies_total"):
        served = figures["replies_total"]
        figures["cpu_us_per_request"] = ((schedstat_seconds(server.proc.pid) - before) * 1e6
                                         / served)
        if device:
            figures["device_cpu_us_per_request"] = ((schedstat_seconds(device.proc.pid)
                                                     - device_before) * 1e6 / served)
    return figures


def _summaries(runs):
    import run_bench
    return {label: run_bench.summarise(per_label) for label, per_label in runs.items()}


def measure_tcp(kelvro, floor, loadgen, rounds, load):
    """{"summaries": {label: summary}, "rounds": [{label: figures}]}: one connection to the
    device directly, through kelvro and through the relay floor, taking turns at going
    first."""
    device_port = free_port()
    device = Server(DIRECT_LABEL, [str(kelvro), "-p", str(device_port)], device_port, "tcp")
    passed_port = free_port()
    passed = Server(PASSED_LABEL, [str(kelvro), "-p", str(passed_port), "--upstream",
                                   f"tcp://127.0.0.1:{device_port}"], passed_port, "tcp")
    relay_port = free_port()
    relay = Server(RELAY_LABEL, [str(floor), "-m", "tcp", "-p", str(relay_port), "-u",
                                 str(device_port)], relay_port, "tcp")
    per_round = []
    try:
        device.start()
        passed.start()
        relay.start()
        servers = [device, passed, relay]
        for round_number in range(rounds):
            shift = round_number % len(servers)
            per_round.append({server.label: _run(loadgen, server, 1, load,
                                                 device if server is passed else None)
                              for server in servers[shift:] + servers[:shift]})
    finally:
        relay.stop()
        passed.stop()
        device.stop()
    import run_bench
    runs = {label: [figures[label] for figures in per_round]
            for label in (DIRECT_LABEL, PASSED_LABEL, RELAY_LABEL)}
    summaries = _summaries(runs)
    summaries[PASSED_LABEL]["device_cpu_us_per_request"] = run_bench.median_of(
        runs[PASSED_LABEL], "device_cpu_us_per_request")
    return {"summaries": summaries, "rounds": per_round}


def paired(result, key, combine, label=PASSED_LABEL):
    """Per round, `combine`(label's, direct's) of figure `key`, where both ran: the
    machine's load moves between rounds more than between the runs of one."""
    values = []
    for figures in result.get("tcp", {}).get("rounds", []):
        mine = figures.get(label, {}).get(key)
        plain = figures.get(DIRECT_LABEL, {}).get(key)
        if mine is not None and plain:
            values.append(combine(mine, plain))
    return values


def _latency_added(result, label=PASSED_LABEL):
    return paired(result, "p50_us", lambda mine, plain: mine - plain, label)


def _cpu_factors(result):
    """Per round, the pass-through's CPU time per request over the direct device's."""
    return paired(result, "cpu_us_per_request", lambda mine, plain: mine / plain)


def _cpu_factors_in_chain(result):
    """Per round, the pass-through's CPU time per request over the device's own behind it,
    in the same run: the same requests, served while the three processes take turns."""
    values = []
    for figures in result.get("tcp", {}).get("rounds", []):
        passed = figures.get(PASSED_LABEL, {})
        if passed.get("cpu_us_per_request") and passed.get("device_cpu_us_per_request"):
            values.append(passed["cpu_us_per_request"] / passed["device_cpu_us_per_request"])
    return values


def _timestamp(line):
    hours, minutes, seconds = line.split(" ", 1)[0].split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


def line_split(trace_path):
    """From a text trace of the pass-through: the medians of the device's latency (DEV_RX)
    and of kelvro's gap from a reply (DEV_RX) to the next request (DEV_TX), in us."""
    latencies, gaps = [], []
    received = None
    with open(trace_path, encoding="ascii", errors="replace") as trace:
        for line in trace:
            if " DEV_RX " in line:
                received = _timestamp(line)
                latencies.append(int(line.split(" latency_us ", 1)[1].split()[0]))
            elif " DEV_TX " in line and received is not None:
                gaps.append((_timestamp(line) - received) * 1e6)
                received = None
    if not latencies or not gaps:
        return {}
    return {"device_us": statistics.median(latencies), "gap_us": statistics.median(gaps),
            "exchanges": len(latencies)}


def _serial_runs(kelvro, loadgen, rounds, load, trace_path=None):
    """`rounds` runs of SERIAL_CLIENTS masters through kelvro to the RTU device on a fresh
    pty pair (socat ends once a side closes), with the trace to `trace_path` when given."""
    line = PtyDevice(kelvro)
    port = free_port()
    argv = [str(kelvro), "-p", str(port), "--upstream", f"rtu:{line.gateway_path}:{BAUD}:8E1"]
    if trace_path is not None:
        argv.append(f"--trace={trace_path}")
    passed = Server("--upstream rtu:", argv, port, "tcp")
    try:
        line.start()
        passed.start()
        return [_run(loadgen, passed, SERIAL_CLIENTS, load) for _ in range(rounds)]
    finally:
        passed.stop()
        line.stop()


def measure_serial(kelvro, loadgen, rounds, load):
    """The summary of SERIAL_CLIENTS masters through kelvro to the RTU device on a pty, and
    the split of an exchange from one more run with the trace to a file."""
    if shutil.which("socat") is None:
        return {"failure": "socat is not installed (scripts/deps.sh bench)"}
    summary = _summaries({"serial": _serial_runs(kelvro, loadgen, rounds, load)})["serial"]
    with tempfile.TemporaryDirectory(prefix="kelvro-passthru-", dir="/var/tmp") as folder:
        trace_path = os.path.join(folder, "trace.txt")
        _serial_runs(kelvro, loadgen, 1, load, trace_path)
        summary.update(line_split(trace_path))
    return summary


def measure(kelvro, floor, loadgen, rounds, seconds, warmup):
    """{"tcp": {label: summary}, "serial": summary} or with "failure": why."""
    load = argparse.Namespace(seconds=seconds, warmup=warmup)
    result = {"load_before": os.getloadavg()[0]}
    try:
        result["tcp"] = measure_tcp(kelvro, floor, loadgen, rounds, load)
        result["serial"] = measure_serial(kelvro, loadgen, rounds, load)
    except RuntimeError as problem:
        result["failure"] = str(problem)
    result["load_after"] = os.getloadavg()[0]
    return result


def _fmt(value, pattern="{:.0f}"):
    return "-" if value is None else pattern.format(value)


def print_results(result):
    print(f"Pass-through (kelvro --upstream), load average {result['load_before']:.2f} before, "
          f"{result['load_after']:.2f} after:")
    if "failure" in result:
        print(f"  failed: {result['failure']}")
    print("  One MODBUS/TCP connection to a kelvro device, directly, through kelvro and "
          "through a bare relay, medians over the rounds:")
    print(f"  {'path':<20}{'req/s':>8}{'p50 us':>9}{'p99 us':>9}{'CPU us/req':>16}"
          f"{'errors':>8}")
    summaries = result.get("tcp", {}).get("summaries", {})
    direct_cpu = summaries.get(DIRECT_LABEL, {}).get("cpu_us_per_request")
    for label in (DIRECT_LABEL, PASSED_LABEL, RELAY_LABEL):
        summary = summaries.get(label, {})
        cpu = summary.get("cpu_us_per_request")
        ratio = (f" (x{cpu / direct_cpu:.2f})"
                 if label == PASSED_LABEL and cpu and direct_cpu else "")
        print(f"  {label:<20}{_fmt(summary.get('rps')):>8}{_fmt(summary.get('p50_us')):>9}"
              f"{_fmt(summary.get('p99_us')):>9}{_fmt(cpu, '{:.2f}') + ratio:>16}"
              f"{summary.get('errors', 0):>8}")
    print("  (CPU us/req: the device's own on the direct path, the pass-through kelvro's "
          "or the relay's through it;")
    print(f"  the device's own through it: "
          f"{_fmt(summaries.get(PASSED_LABEL, {}).get('device_cpu_us_per_request'), '{:.2f}')} "
          f"us, the same requests served with three processes on the CPUs in turn.)")
    print(f"  per round, p50 added: {' '.join(f'{value:+.0f}' for value in _latency_added(result))}"
          f" us; CPU factor against the device directly: "
          f"{' '.join(f'x{value:.2f}' for value in _cpu_factors(result))}, against the device "
          f"behind it: {' '.join(f'x{value:.2f}' for value in _cpu_factors_in_chain(result))}")
    print(f"  per round, p50 added by the relay floor: "
          f"{' '.join(f'{value:+.0f}' for value in _latency_added(result, RELAY_LABEL))} us")
    serial = result.get("serial", {})
    rps = serial.get("rps")
    print(f"  {SERIAL_CLIENTS} MODBUS/TCP masters through kelvro --upstream rtu: to kelvro -m rtu "
          f"at {BAUD} baud on a pty pair:")
    print(f"    {_fmt(rps, '{:.1f}')} requests/s (p50 {_fmt(serial.get('p50_us'))} us, "
          f"errors {serial.get('errors', 0)}, time-outs {serial.get('timeouts', 0)}"
          f"{', ' + serial['failure'] if 'failure' in serial else ''})")
    print(f"    the line allows {1e6 / line_exchange_us():.1f}/s: "
          f"{line_exchange_us():.0f} us an exchange ({REQUEST_CHARACTERS}+{REPLY_CHARACTERS} "
          f"characters of {character_us():.2f} us, 2 x {FIXED_SILENCE_US:.0f} us silence)")
    if rps:
        print(f"    over the pty the silences alone allow {1e6 / pty_exchange_us():.1f}/s: "
              f"{pty_exchange_us():.0f} us an exchange (the device's "
              f"{device_frame_end_us():.0f} us end of frame, kelvro's {FIXED_SILENCE_US:.0f} us "
              f"rest); measured {1e6 / rps:.0f} us")
    if "gap_us" in serial:
        print(f"    traced ({serial['exchanges']} exchanges, medians): the device answered in "
              f"{serial['device_us']:.0f} us, kelvro sent the next request "
              f"{serial['gap_us']:.0f} us after a reply ({FIXED_SILENCE_US:.0f} us rest)")
    print()


def _median(values):
    return statistics.median(values) if values else None


def judged(result):
    """(text, ok or None, detail) of each goal; None when it could not be measured. The TCP
    goals are judged on the median of the per-round comparisons."""
    goals = []
    text = (f"pass-through p50 latency at C=1 at most {LATENCY_GOAL_US:g} us above talking "
            f"to the device directly")
    added = _median(_latency_added(result))
    relay = _median(_latency_added(result, RELAY_LABEL))
    beside = "" if relay is None else f"; the relay floor {relay:+.0f} us"
    goals.append((text, None, "not measured") if added is None else
                 (text, added <= LATENCY_GOAL_US,
                  f"{added:+.0f} us (median of the rounds{beside})"))
    text = (f"pass-through CPU time per request at C=1 <= {CPU_FACTOR_GOAL:g}x a request "
            f"kelvro serves itself")
    factor = _median(_cpu_factors_in_chain(result))
    direct = _median(_cpu_factors(result))
    goals.append((text, None, "not measured") if factor is None or direct is None else
                 (text, factor <= CPU_FACTOR_GOAL,
                  f"x{factor:.2f} the device's own in the same run, x{direct:.2f} the device "
                  f"talked to directly (medians of the rounds)"))
    text = (f"{SERIAL_CLIENTS} masters through the pass-through to an RTU device at {BAUD} "
            f"baud keep the line busy (>= {LINE_SHARE_GOAL:.0%} of what its timing allows)")
    rps = result.get("serial", {}).get("rps")
    allowed = 1e6 / line_exchange_us()
    goals.append((text, None, "not measured") if rps is None else
                 (text, rps >= allowed * LINE_SHARE_GOAL,
                  f"{rps:.1f}/s vs {allowed:.1f}/s (x{rps / allowed:.2f})"))
    # A pty hides the characters' time, so the rate can pass the line's with time to waste;
    # the gap kelvro leaves between a reply and the next request shows any waste itself.
    text = (f"the pass-through's queue and line timing add at most {1 - LINE_SHARE_GOAL:.0%} of "
            f"an exchange's time to the {FIXED_SILENCE_US:.0f} us rest after a reply")
    gap = result.get("serial", {}).get("gap_us")
    spare = (1 - LINE_SHARE_GOAL) * line_exchange_us()
    goals.append((text, None, "not measured") if gap is None else
                 (text, gap - FIXED_SILENCE_US <= spare,
                  f"{gap - FIXED_SILENCE_US:+.0f} us vs {spare:.0f} us (traced, median)"))
    return goals


def failed(result):
    """Whether a server did not run or a request got a wrong reply."""
    summaries = (list(result.get("tcp", {}).get("summaries", {}).values())
                 + [result.get("serial", {})])
    return "failure" in result or any("failure" in summary or summary.get("errors")
                                      for summary in summaries)


def main():
    import run_bench
    args = load_arguments("kelvro passing requests on to a device against serving them.")
    args = args.parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    build = pathlib.Path(args.build_dir)
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} before the run.\n")
    started = time.monotonic()
    result = measure(build / "kelvro", build / "bench" / "kelvro_floor_server",
                     build / "bench" / "kelvro_loadgen", args.rounds, args.seconds, args.warmup)
    print_results(result)
    goals = run_bench.Goals()
    for text, ok, detail in judged(result):
        goals.check(text, ok, detail)
    print("Goals:")
    print("\n".join(goals.lines))
    print(f"\nTook {time.monotonic() - started:.0f} s; load average {os.getloadavg()[0]:.2f} at "
          f"the end.")
    return 1 if failed(result) else 0


if __name__ == "__main__":
    sys.exit(main())
