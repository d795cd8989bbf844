#!/usr/bin/python3
"""The cost of the HTTP API in the load benchmark (run_bench.py, after the load servers have
stopped): kelvro MODBUS/TCP serving unit 1 from a generated model of 100 points, with
--http and HTTP load, against the same kelvro without --http, both under kelvro_loadgen at
32 connections. The HTTP load (http_load.py, one process): 8 clients, each asking every
PACE_MS for /metrics and the unit's point list (GET /api/units/1/points, all 100 points) in
turn, kept-alive, and 4 event streams open on /api/events reading the trace's lines.
Judged:

- the Modbus p99 latency at 32 connections within 1 ms of the kelvro without --http;
- the Modbus thread's CPU time per request within 10 % of the kelvro without --http (the
  process's CPU time, HTTP threads included, is shown beside it);
- the point list's p99 latency, from the request's send to the reply's last byte, within
  5 ms.

Three more kelvros with --http take the cost apart: no HTTP load, the 8 clients alone and the
4 event streams alone. All five take turns under the same load generator.

On its own: `bench/http_cost.py [--build-dir DIR] [--rounds N] [--seconds S] [--warmup S]
[--pace-ms MS]` (about a minute with the defaults).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from server_process import CLOCK_TICKS, Server, begin_alone, free_port, load_arguments

POINTS = 100
SINES = 20  # f32 from holding register 0: the load generator's 10 registers are 5 of them
CLIENTS = 32
HTTP_CLIENTS = 8
STREAMS = 4
# A request every 100 ms per client: ten times what a person's page or a scraper asks, and
# the 80 requests/s of the eight take a few percent of a CPU in Python, which leaves the two
# cores to kelvro and the Modbus load generator.
PACE_MS = 100.0
P99_TOLERANCE_US = 1000.0
CPU_FACTOR_GOAL = 1.10
LIST_P99_GOAL_US = 5000.0
LIST_PATH = "/api/units/1/points"
METRICS_PATH = "/metrics"
PLAIN_LABEL = "without --http"
FULL_LABEL = "--http, both"
# (label, HTTP clients, event streams; None: no --http). The last is the one judged; the
# others take its cost apart.
CONFIGS = ((PLAIN_LABEL, None), ("--http, idle", (0, 0)),
           (f"--http, {HTTP_CLIENTS} clients", (HTTP_CLIENTS, 0)),
           (f"--http, {STREAMS} streams", (0, STREAMS)), (FULL_LABEL, (HTTP_CLIENTS, STREAMS)))
# After the HTTP load starts and before the Modbus load does: connections and streams open.
SETTLE_SECONDS = 0.3
HERE = pathlib.Path(__file__).resolve().parent


def model_text():
    """Unit 1 with POINTS points in wire addresses: SINES moving f32 points, the rest fixed
    u16 points after them."""
    lines = [f"# kelvro benchmark model: {POINTS} points.", "addresses: wire", "devices:",
             "  - units: 1", "    points:"]
    for number in range(SINES):
        lines.append(f"      - {{name: sine{number}, address: {2 * number}, "
                     f"table: holding_registers, type: f32, "
                     f"behaviour: sine min=228 max=232 period=60 phase={number / SINES:g}}}")
    for number in range(POINTS - SINES):
        lines.append(f"      - {{name: value{number}, address: {2 * SINES + number}, "
                     f"table: holding_registers, type: u16, access: rw, value: {number}}}")
    return "\n".join(lines) + "\n"


def thread_cpu_split(pid, tid):
    """(user, system) seconds of one thread of the process, from /proc/PID/task/TID/stat."""
    stat = pathlib.Path(f"/proc/{pid}/task/{tid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) / CLOCK_TICKS, int(fields[12]) / CLOCK_TICKS


class HttpLoad:
    """http_load.py against a kelvro's HTTP port, from start() until finish()."""

    def __init__(self, port, clients, streams, pace_ms, warmup):
        self.command = [sys.executable, str(HERE / "http_load.py"), str(port),
                        "--clients", str(clients), "--streams", str(streams),
                        "--pace-ms", str(pace_ms), "--warmup", str(warmup),
                        "--paths", f"{METRICS_PATH},{LIST_PATH}"]
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(SETTLE_SECONDS)

    def finish(self):
        """Its figures, or {"failure": why}."""
        try:
            out, err = self.proc.communicate(input=b"", timeout=10)
        except subprocess.TimeoutExpired:
            self.stop()
            return {"failure": "the HTTP load did not end"}
        if self.proc.returncode != 0:
            text = err.decode(errors="replace").strip().splitlines()
            return {"failure": f"the HTTP load failed: {text[-1] if text else self.proc.returncode}"}
        return json.loads(out)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def measured_run(run_bench, loadgen, server, http_load, load):
    """One Modbus run at CLIENTS connections, with the HTTP load around it when given; the
    Modbus thread (the main thread) is measured apart from the HTTP threads."""
    pid = server.proc.pid
    user_before, system_before = thread_cpu_split(pid, pid)
    if http_load is not None:
        http_load.start()
    http = None
    try:
        figures = run_bench.run_load(loadgen, server, "tcp", CLIENTS, load)
        user_after, system_after = thread_cpu_split(pid, pid)
    finally:
        if http_load is not None:
            http = http_load.finish()
    if "failure" in figures:
        return figures
    if http is not None and "failure" in http:
        return http
    served = figures["replies_total"]
    if served:
        figures["main_user_us"] = (user_after - user_before) * 1e6 / served
        figures["main_system_us"] = (system_after - system_before) * 1e6 / served
        figures["main_us_per_request"] = figures["main_user_us"] + figures["main_system_us"]
    if http is not None:
        figures["http"] = http
    return figures


def measure(kelvro, loadgen, rounds, seconds, warmup, pace_ms=PACE_MS):
    """{label: [figures of each round]} in CONFIGS' order, or with "failure": why."""
    import run_bench  # here: run_bench imports this module
    folder = tempfile.TemporaryDirectory(prefix="kelvro-http-", dir="/var/tmp")
    model = os.path.join(folder.name, "bench-100.yaml")
    with open(model, "w", encoding="ascii") as out:
        out.write(model_text())
    servers, loads = [], {}
    for label, http_load in CONFIGS:
        port = free_port()
        extra = []
        if http_load is not None:
            http_port = free_port()
            extra = ["--http", str(http_port)]
            if http_load != (0, 0):
                loads[label] = HttpLoad(http_port, *http_load, pace_ms, warmup + SETTLE_SECONDS)
        servers.append(Server(label, [str(kelvro), "-p", str(port), "--model", model, *extra],
                              port, "tcp"))
    load = argparse.Namespace(seconds=seconds, warmup=warmup)
    result = {label: [] for label, _ in CONFIGS}
    try:
        for server in servers:
            server.start()
        for round_number in range(rounds):
            shift = round_number % len(servers)
            for server in servers[shift:] + servers[:shift]:
                result[server.label].append(measured_run(run_bench, loadgen, server,
                                                         loads.get(server.label), load))
    except (RuntimeError, OSError) as problem:
        result["failure"] = str(problem)
    finally:
        for http_load in loads.values():
            http_load.stop()
        for server in servers:
            server.stop()
        folder.cleanup()
    return result


def _median(values):
    values = sorted(value for value in values if value is not None)
    return values[len(values) // 2] if values else None


def summary(result, label):
    """Medians over the good runs of `label`: Modbus and, under HTTP load, HTTP figures."""
    runs = [run for run in result.get(label, []) if "failure" not in run]
    if not runs:
        return {}
    out = {key: _median(run.get(key) for run in runs)
           for key in ("rps", "p50_us", "p99_us", "cpu_us_per_request", "main_us_per_request",
                       "main_user_us", "main_system_us")}
    out["errors"] = sum(run["errors"] for run in runs)
    out["p99_rounds"] = [run["p99_us"] for run in runs]
    https = [run["http"] for run in runs if "http" in run]
    if https:
        for path, key in ((LIST_PATH, "list"), (METRICS_PATH, "metrics")):
            out[f"{key}_p99_us"] = _median(http["paths"][path]["p99_us"] for http in https)
            out[f"{key}_p50_us"] = _median(http["paths"][path]["p50_us"] for http in https)
            out[f"{key}_requests"] = sum(http["paths"][path]["requests"] for http in https)
        out["list_p99_rounds"] = [http["paths"][LIST_PATH]["p99_us"] for http in https]
        out["http_errors"] = sum(http["errors"] for http in https)
        out["streams_open"] = all(http["streams_open"] for http in https)
        out["stream_bytes"] = sum(http["stream_bytes"] for http in https)
        out["client_cpu_percent"] = _median(100.0 * http["cpu_seconds"] / http["seconds"]
                                            for http in https)
    return out


def _fmt(value, pattern="{:.0f}"):
    return "-" if value is None else pattern.format(value)


def print_results(result, pace_ms=PACE_MS):
    print(f"HTTP API (kelvro MODBUS/TCP --model of {POINTS} points, {CLIENTS} Modbus "
          f"connections) against no --http; HTTP load: {HTTP_CLIENTS} clients each asking every "
          f"{pace_ms:g} ms\nfor {METRICS_PATH} and {LIST_PATH} in turn, {STREAMS} event streams "
          f"open on /api/events; medians over the rounds (main: the Modbus thread):")
    if "failure" in result:
        print(f"  failed: {result['failure']}")
    for label, _ in CONFIGS:
        for run in result.get(label, []):
            if "failure" in run:
                print(f"  {label}: a run failed: {run['failure']}")
    print(f"  {'kelvro':<22}{'req/s':>8}{'p50 us':>8}{'p99 us':>8}{'main us/req':>16}"
          f"{'usr+sys':>11}{'all us/req':>12}{'errors':>8}   p99 us per round")
    plain = summary(result, PLAIN_LABEL)
    for label, _ in CONFIGS:
        mine = summary(result, label)
        main, base = mine.get("main_us_per_request"), plain.get("main_us_per_request")
        ratio = f" (x{main / base:.2f})" if label != PLAIN_LABEL and main and base else ""
        split = ("-" if mine.get("main_user_us") is None else
                 f"{mine['main_user_us']:.1f}+{mine['main_system_us']:.1f}")
        print(f"  {label:<22}{_fmt(mine.get('rps')):>8}{_fmt(mine.get('p50_us')):>8}"
              f"{_fmt(mine.get('p99_us')):>8}{_fmt(main, '{:.2f}') + ratio:>16}{split:>11}"
              f"{_fmt(mine.get('cpu_us_per_request'), '{:.2f}'):>12}{mine.get('errors', 0):>8}"
              f"   {' '.join(_fmt(value) for value in mine.get('p99_rounds', []))}")
    for label, _ in CONFIGS:
        http = summary(result, label)
        if not http.get("list_requests") and not http.get("stream_bytes"):
            continue
        line = f"  {label}:"
        if http.get("list_requests"):
            line += (f" {LIST_PATH} p50 {_fmt(http['list_p50_us'])} us, p99 "
                     f"{_fmt(http['list_p99_us'])} us (per round "
                     f"{' '.join(_fmt(value) for value in http['list_p99_rounds'])});"
                     f" {METRICS_PATH} p50 {_fmt(http['metrics_p50_us'])} us, p99 "
                     f"{_fmt(http['metrics_p99_us'])} us;")
        if http.get("stream_bytes"):
            line += (f" streams {'open' if http['streams_open'] else 'CLOSED'}, "
                     f"{http['stream_bytes'] // 1024} KiB read;")
        print(f"{line} {http['http_errors']} errors; the HTTP clients' own CPU "
              f"{_fmt(http['client_cpu_percent'], '{:.1f}')} %")
    print()


def judged(result):
    """(text, ok or None, detail) of each goal; None when it could not be measured."""
    plain, http = summary(result, PLAIN_LABEL), summary(result, FULL_LABEL)
    goals = []
    text = (f"with --http and HTTP load, Modbus p99 latency at C={CLIENTS} within "
            f"{P99_TOLERANCE_US / 1000:g} ms of no --http")
    mine, base = http.get("p99_us"), plain.get("p99_us")
    goals.append((text, None, "not measured") if mine is None or base is None else
                 (text, mine - base <= P99_TOLERANCE_US,
                  f"{mine:.0f} us vs {base:.0f} us ({mine - base:+.0f} us)"))
    text = (f"with --http and HTTP load, the Modbus thread's CPU time per request at "
            f"C={CLIENTS} <= {CPU_FACTOR_GOAL:g}x no --http")
    mine, base = http.get("main_us_per_request"), plain.get("main_us_per_request")
    goals.append((text, None, "not measured") if mine is None or not base else
                 (text, mine <= base * CPU_FACTOR_GOAL,
                  f"{mine:.2f} us vs {base:.2f} us (x{mine / base:.3f})"))
    text = f"a read of the {POINTS}-point list: p99 latency within {LIST_P99_GOAL_US / 1000:g} ms"
    mine = http.get("list_p99_us")
    goals.append((text, None, "not measured") if mine is None else
                 (text, mine <= LIST_P99_GOAL_US, f"{mine:.0f} us"))
    return goals


def failed(result):
    """Whether a server did not run, a run failed, a reply was wrong or a stream closed."""
    return ("failure" in result
            or any("failure" in run or run.get("errors") or run.get("http", {}).get("errors")
                   or not run.get("http", {}).get("streams_open", True)
                   for label, _ in CONFIGS for run in result.get(label, [])))


def main():
    import run_bench
    parser = load_arguments("kelvro with --http and HTTP load against kelvro without --http.")
    parser.add_argument("--pace-ms", type=float, default=PACE_MS)
    args, build, started = begin_alone(parser)
    result = measure(build / "kelvro", build / "bench" / "kelvro_loadgen", args.rounds,
                     args.seconds, args.warmup, args.pace_ms)
    print_results(result, args.pace_ms)
    run_bench.print_goals_alone(judged(result), started)
    return 1 if failed(result) else 0


if __name__ == "__main__":
    sys.exit(main())
