#!/usr/bin/python3
"""The cost of moving values in the load benchmark (run_bench.py, after the load servers
have stopped): kelvro MODBUS/TCP serving unit 1 from a generated model of 100,000 points
with behaviours (sine, walk, counter per period, follow, integral, and written points whose
reactions restart counters and walks), against the same model with every behaviour replaced
by a fixed value. Both files are written to a folder under /var/tmp. Judged:

- idle: while no master reads them, the moving points add under 1 % of a CPU: the CPU time
  (user and system, /proc/PID/schedstat) of each kelvro over IDLE_SECONDS of no traffic,
  as a share of that time, the moving one at most 1 point above the fixed one; also with
  the moving model served from a new image file (--image), where every moving point is
  written into the image once a second;
- a read of 100 registers of moving points (Read Holding Registers: 50 f32 sine points from
  address 0, and 100 i16 walk points from address 100) costs at most 1.5x the CPU time per
  request of the same read of the fixed points, at one and at 32 connections, with the same
  load generator;
- the p99 latency of those reads at 32 connections within 1 ms of the fixed model's.

On its own: `bench/motion_cost.py [--build-dir DIR] [--rounds N] [--seconds S] [--warmup S]
[--idle S]` (about a minute and a half with the defaults).
"""
import argparse
import os
import sys
import tempfile
import time

from server_process import Server, begin_alone, free_port, load_arguments, schedstat_seconds

POINTS = 100000
IDLE_SECONDS = 10.0
# After listening, before the idle time is counted: the image's first refresh, at once,
# faults in every page of a new image, which is start-up rather than idle work.
SETTLE_SECONDS = 2.0
IDLE_GOAL_PERCENT = 1.0
CPU_FACTOR_GOAL = 1.5
P99_TOLERANCE_US = 1000.0
CLIENT_COUNTS = (1, 32)
FIXED_LABEL = "fixed"
MOVING_LABEL = "moving"
IMAGE_LABEL = "moving --image"
# The reads of 100 registers: (name, first address).
READS = (("50 f32 sine", 0), ("100 i16 walk", 100))
READ_QUANTITY = 100
SINES = 50  # f32 from holding register 0
WALKS = 100  # i16 from holding register 100
SETPOINTS = 100  # u16, read-write, from holding register 200, with reactions
FIRST_MASS = 300  # holding registers from here, then input registers from 0
# The rest in turn; index is the point's number among them, for names and sources.
MASS_KINDS = ("sine", "walk", "counter", "follow", "integral")


def _mass_behaviour(index):
    kind = MASS_KINDS[index % len(MASS_KINDS)]
    if kind == "sine":
        return f"sine min=-100 max=100 period={10 + index % 50}"
    if kind == "walk":
        return "walk start=0 min=-50 max=50 step=1 period=1"
    if kind == "counter":
        return "counter step=1 period=1 wrap=60000"
    if kind == "follow":
        return f"follow of=m{index - 3} lag=2"  # the sine before it
    return f"integral of=set{index // len(MASS_KINDS) % SETPOINTS} scale=0.01"


def _setpoint_reactions(number):
    """The setpoint's on_write: reset one counter at once and one walk a second later."""
    counter = number * len(MASS_KINDS) + MASS_KINDS.index("counter")
    walk = number * len(MASS_KINDS) + MASS_KINDS.index("walk")
    return f"m{counter}=0; when=1 m{walk}=0 after=1"


def model_text(moving):
    """One device, unit 1, POINTS points (and SETPOINTS fixed ones that react to writes) in
    the flow form a model file lists them; without `moving`, each behaviour is a value."""
    lines = [f"# kelvro benchmark model: {POINTS:,} points, "
             f"{'moving' if moving else 'fixed'}.",
             "addresses: wire", "devices:", "  - units: 1", "    points:"]

    def point(name, address, table, kind, behaviour, value):
        motion = f"behaviour: {behaviour}" if moving else f"value: {value}"
        lines.append(f"      - {{name: {name}, address: {address}, table: {table}, "
                     f"type: {kind}, {motion}}}")

    for number in range(SINES):
        point(f"sine{number}", 2 * number, "holding_registers", "f32",
              f"sine min=228 max=232 period=60 phase={number / SINES:g}", 230)
    for number in range(WALKS):
        point(f"walk{number}", SINES * 2 + number, "holding_registers", "i16",
              "walk start=0 min=-50 max=50 step=1 period=1", 0)
    for number in range(SETPOINTS):
        lines.append(f"      - {{name: set{number}, address: {SINES * 2 + WALKS + number}, "
                     f"table: holding_registers, type: u16, access: rw, value: 1, "
                     f"on_write: {_setpoint_reactions(number)}}}")
    mass = POINTS - SINES - WALKS
    holding = 65536 - FIRST_MASS
    for index in range(mass):
        kind = "u16" if MASS_KINDS[index % len(MASS_KINDS)] == "counter" else "i16"
        table, address = (("holding_registers", FIRST_MASS + index) if index < holding
                          else ("input_registers", index - holding))
        point(f"m{index}", address, table, kind, _mass_behaviour(index), 0)
    return "\n".join(lines) + "\n"


class ModelFiles:
    """The moving and the fixed model in a folder under /var/tmp, removed by cleanup()."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kelvro-motion-", dir="/var/tmp")
        self.paths = {}
        for label, moving in ((FIXED_LABEL, False), (MOVING_LABEL, True)):
            self.paths[label] = os.path.join(self.folder.name, f"bench-{label}.yaml")
            with open(self.paths[label], "w", encoding="ascii") as out:
                out.write(model_text(moving))
        self.image = os.path.join(self.folder.name, "bench-moving.img")  # made by kelvro

    def servers(self, kelvro):
        """The fixed, the moving and the moving kelvro with an image, each on a free port."""
        servers = []
        for label, path, extra in ((FIXED_LABEL, self.paths[FIXED_LABEL], []),
                                   (MOVING_LABEL, self.paths[MOVING_LABEL], []),
                                   (IMAGE_LABEL, self.paths[MOVING_LABEL],
                                    ["--image", self.image])):
            port = free_port()
            servers.append(Server(label, [str(kelvro), "-p", str(port), "--model", path,
                                          *extra], port, "tcp", start_timeout=60.0))
        return servers

    def cleanup(self):
        self.folder.cleanup()


def _measure_idle(servers, seconds):
    """{label: CPU % over `seconds` of no traffic}, all servers idle at once."""
    time.sleep(SETTLE_SECONDS)
    before = {server.label: schedstat_seconds(server.proc.pid) for server in servers}
    started = time.monotonic()
    time.sleep(seconds)
    after = {server.label: schedstat_seconds(server.proc.pid) for server in servers}
    elapsed = time.monotonic() - started
    return {label: (after[label] - before[label]) * 100.0 / elapsed for label in before}


def measure(kelvro, loadgen, rounds, seconds, warmup, idle_seconds=IDLE_SECONDS):
    """{"servers": {label: {"start_cpu_ms", "rss_kib", "idle_percent"}}, "reads": {read:
    {label: {clients: summary}}}} or {"failure": why}."""
    import run_bench  # here: run_bench imports this module
    files = ModelFiles()
    servers = files.servers(kelvro)
    result = {"servers": {}, "reads": {}}
    try:
        for server in servers:
            server.start()
            # Nothing has been served yet: the CPU time so far is the start-up's.
            result["servers"][server.label] = {
                "start_cpu_ms": schedstat_seconds(server.proc.pid) * 1e3,
                "rss_kib": server.rss_after_start}
        for label, percent in _measure_idle(servers, idle_seconds).items():
            result["servers"][label]["idle_percent"] = percent
        servers[-1].stop()  # the image's kelvro is judged idle only
        loaded = servers[:2]
        load = argparse.Namespace(seconds=seconds, warmup=warmup)
        runs = {}
        for round_number in range(rounds):
            for clients in CLIENT_COUNTS:
                for name, address in READS:
                    mode = ("tcp", "-a", str(address), "-q", str(READ_QUANTITY))
                    shift = round_number % len(loaded)
                    for server in loaded[shift:] + loaded[:shift]:
                        figures = run_bench.run_load(loadgen, server, mode, clients, load)
                        runs.setdefault(name, {}).setdefault(server.label, {}).setdefault(
                            clients, []).append(figures)
        result["reads"] = {name: {label: {clients: run_bench.summarise(per_clients)
                                          for clients, per_clients in by_clients.items()}
                                  for label, by_clients in by_label.items()}
                           for name, by_label in runs.items()}
    except RuntimeError as problem:
        result["failure"] = str(problem)
    finally:
        for server in servers:
            server.stop()
        files.cleanup()
    return result


def _fmt(value, pattern="{:.0f}"):
    return "-" if value is None else pattern.format(value)


def _figure(result, name, label, clients, key):
    summary = result.get("reads", {}).get(name, {}).get(label, {}).get(clients) or {}
    return summary.get(key)


def print_results(result):
    print(f"Moving values (kelvro MODBUS/TCP --model, {POINTS:,} points with behaviours) "
          f"against the same points fixed:")
    if "failure" in result:
        print(f"  failed: {result['failure']}")
    print(f"  {'model':<16}{'start CPU ms':>14}{'RSS KiB':>9}{'idle CPU %':>12}")
    for label, entry in result.get("servers", {}).items():
        print(f"  {label:<16}{_fmt(entry.get('start_cpu_ms')):>14}"
              f"{_fmt(entry.get('rss_kib')):>9}{_fmt(entry.get('idle_percent'), '{:.3f}'):>12}")
    print(f"  Read Holding Registers of {READ_QUANTITY} registers, medians over the rounds:")
    header = "".join(f"{f'CPU us/req C={clients}':>18}" for clients in CLIENT_COUNTS)
    print(f"  {'read':<14}{'model':<8}{header}{'p99 us C=32':>13}{'errors':>8}")
    for name, by_label in result.get("reads", {}).items():
        for label in (FIXED_LABEL, MOVING_LABEL):
            cells = ""
            for clients in CLIENT_COUNTS:
                mine = _figure(result, name, label, clients, "cpu_us_per_request")
                fixed = _figure(result, name, FIXED_LABEL, clients, "cpu_us_per_request")
                ratio = f" (x{mine / fixed:.2f})" if label != FIXED_LABEL and mine and fixed else ""
                cells += f"{_fmt(mine, '{:.2f}') + ratio:>18}"
            errors = sum((summary or {}).get("errors", 0)
                         for summary in by_label.get(label, {}).values())
            print(f"  {name if label == FIXED_LABEL else '':<14}{label:<8}{cells}"
                  f"{_fmt(_figure(result, name, label, 32, 'p99_us')):>13}{errors:>8}")
    print()


def judged(result):
    """(text, ok or None, detail) of each goal; None when it could not be measured."""
    goals = []
    servers = result.get("servers", {})
    fixed = servers.get(FIXED_LABEL, {}).get("idle_percent")
    for label, shown in ((MOVING_LABEL, ""), (IMAGE_LABEL, " (--image)")):
        moving = servers.get(label, {}).get("idle_percent")
        goals.append((f"{POINTS:,} moving points{shown} add < {IDLE_GOAL_PERCENT:g} % CPU while "
                      f"no master reads them",
                      None if moving is None or fixed is None
                      else moving - fixed < IDLE_GOAL_PERCENT,
                      "not measured" if moving is None or fixed is None
                      else f"{moving:.3f} % vs {fixed:.3f} % fixed"))
    for name, _ in READS:
        for clients in CLIENT_COUNTS:
            text = (f"a read of {name} points: CPU time per request <= {CPU_FACTOR_GOAL:g}x "
                    f"the fixed points' at C={clients}")
            mine = _figure(result, name, MOVING_LABEL, clients, "cpu_us_per_request")
            plain = _figure(result, name, FIXED_LABEL, clients, "cpu_us_per_request")
            goals.append((text, None, "not measured") if mine is None or not plain else
                         (text, mine <= plain * CPU_FACTOR_GOAL,
                          f"{mine:.2f} us vs {plain:.2f} us (x{mine / plain:.3f})"))
        text = (f"a read of {name} points: p99 latency at C=32 within "
                f"{P99_TOLERANCE_US / 1000:g} ms of the fixed points'")
        mine = _figure(result, name, MOVING_LABEL, 32, "p99_us")
        plain = _figure(result, name, FIXED_LABEL, 32, "p99_us")
        goals.append((text, None, "not measured") if mine is None or plain is None else
                     (text, mine - plain <= P99_TOLERANCE_US,
                      f"{mine:.0f} us vs {plain:.0f} us ({mine - plain:+.0f} us)"))
    return goals


def failed(result):
    """Whether a server did not run or a read got a wrong reply."""
    return "failure" in result or any(
        "failure" in summary or summary.get("errors")
        for by_label in result.get("reads", {}).values()
        for by_clients in by_label.values() for summary in by_clients.values())


def main():
    import run_bench
    parser = load_arguments("kelvro with moving points against fixed.")
    parser.add_argument("--idle", type=float, default=IDLE_SECONDS)
    args, build, started = begin_alone(parser)
    result = measure(build / "kelvro", build / "bench" / "kelvro_loadgen", args.rounds,
                     args.seconds, args.warmup, args.idle)
    print_results(result)
    run_bench.print_goals_alone(judged(result), started)
    return 1 if failed(result) else 0


if __name__ == "__main__":
    sys.exit(main())
