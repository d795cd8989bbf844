#!/usr/bin/python3
"""A device model's cost in the load benchmark (run_bench.py): kelvro MODBUS/TCP once more,
serving unit 1 from a generated model of 10,000 points (--model FILE in a folder under
/var/tmp). The load generator's request, Read Holding Registers of 10 registers from
address 0 of unit 1, is served from typed points there (u16, i16, u32, f32, u32, u16, i16
cover holding registers 0-9); the other points lie on the unit's holding registers from 100
on, its input registers and its coils. The model kelvro runs in the same load rotation and
cost counts as the others and is judged against kelvro MODBUS/TCP on its default image:

- CPU time per request at most 1.10x the default image's, at one and at 32 connections;
- at most 400 user-space instructions per request more (callgrind, one connection);
- start-up within 100 ms: the CPU time the process has used (user and system, from exec,
  /proc/PID/schedstat) when its "Listening to network" line arrives, which it prints and
  flushes once its port listens; median of 5 fresh starts. CPU time is taken rather than
  the wall time, which other work on the machine stretches; the wall time from the spawn to
  the line is shown beside it;
- resident memory (VmRSS) after start-up under 16 MiB.

On its own (`bench/model_cost.py [--build-dir DIR] [--rounds N] [--seconds S] [--no-counts]`)
it runs just these two kelvros and prints the same figures and goals.
"""
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from server_process import free_port, load_arguments, schedstat_seconds

POINTS = 10000
CPU_FACTOR_GOAL = 1.10
EXTRA_INSTRUCTIONS_GOAL = 400
START_GOAL_MS = 100.0
RSS_GOAL_KIB = 16 * 1024
STARTS = 5
START_TIMEOUT_S = 10.0
PLAIN_LABEL = "kelvro MODBUS/TCP"
MODEL_LABEL = "kelvro MODBUS/TCP --model"
# Holding registers 0-9 of unit 1, which the load generator reads: (type, registers).
SERVED_POINTS = (("u16", 1), ("i16", 1), ("u32", 2), ("f32", 2), ("u32", 2), ("u16", 1),
                 ("i16", 1))
# The other points in turn: (table, type, registers, value).
OTHER_POINTS = (("holding_registers", "u32", 2, "70000"),
                ("input_registers", "i16", 1, "-12"),
                ("coils", "bool", 1, "1"),
                ("input_registers", "f32", 2, "12.5"))
FIRST_OTHER_HOLDING = 100


def model_text():
    """The model: one device, unit 1, POINTS points in the flow form a model file lists them."""
    lines = ["# kelvro benchmark model: holding registers 0-9 of unit 1 are typed points.",
             "addresses: wire", "devices:", "  - units: 1", "    order: ABCD", "    points:"]
    address = 0
    for number, (kind, registers) in enumerate(SERVED_POINTS):
        lines.append(f"      - {{name: served_{number}, address: {address}, "
                     f"table: holding_registers, type: {kind}, access: rw, value: {number + 1}}}")
        address += registers
    next_address = {"holding_registers": FIRST_OTHER_HOLDING, "input_registers": 0, "coils": 0}
    for number in range(POINTS - len(SERVED_POINTS)):
        table, kind, registers, value = OTHER_POINTS[number % len(OTHER_POINTS)]
        lines.append(f"      - {{name: point_{number}, address: {next_address[table]}, "
                     f"table: {table}, type: {kind}, value: {value}}}")
        next_address[table] += registers
    return "\n".join(lines) + "\n"


class ModelFile:
    """The generated model in a folder under /var/tmp, removed by cleanup()."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kelvro-model-", dir="/var/tmp")
        self.path = os.path.join(self.folder.name, "bench-model.yaml")
        with open(self.path, "w", encoding="ascii") as out:
            out.write(model_text())

    def programs(self, kelvro_bin):
        """(label, argv for a port, load generator mode) of the model kelvro."""
        return [(MODEL_LABEL, lambda port: [str(kelvro_bin), "-p", str(port), "--model",
                                            self.path], "tcp")]

    def cleanup(self):
        self.folder.cleanup()


def _start_once(argv):
    """(CPU ms, wall ms) of one start of argv until its "Listening" line, then stops it;
    None when the line does not come."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    # A kelvro that hangs gets killed, which ends the read below.
    watchdog = threading.Timer(START_TIMEOUT_S, proc.kill)
    watchdog.start()
    try:
        for line in proc.stdout:
            if line.startswith(b"Listening to network"):
                wall = (time.monotonic() - started) * 1000.0
                return schedstat_seconds(proc.pid) * 1e3, wall
        return None
    finally:
        watchdog.cancel()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def measure_start(kelvro_bin, model):
    """{label: {"cpu_ms": median, "wall_ms": median}} of STARTS starts with and without the
    model, taking turns, or {"failure": why}."""
    argvs = {PLAIN_LABEL: [], MODEL_LABEL: ["--model", model.path]}
    samples = {label: [] for label in argvs}
    for _ in range(STARTS):
        for label, extra in argvs.items():
            port = free_port(socket.SOCK_STREAM)
            sample = _start_once([str(kelvro_bin), "-p", str(port), *extra])
            if sample is None:
                return {label: {"failure": "it did not start"}}
            samples[label].append(sample)
    return {label: {"cpu_ms": statistics.median(cpu for cpu, _ in values),
                    "wall_ms": statistics.median(wall for _, wall in values)}
            for label, values in samples.items()}


def _figure(results, name, clients):
    return (results.get(name, {}).get(clients) or {}).get("cpu_us_per_request")


def _fmt(value, pattern):
    return "-" if value is None else pattern.format(value)


def print_figures(results, counts, rss_after_start, starts, client_counts):
    """The model kelvro beside the default image: CPU time per request per client count (and
    the ratio), instructions and system calls per request at one connection, resident memory
    after start-up and the start-up time."""
    print(f"Device model (kelvro MODBUS/TCP --model, {POINTS:,} points, the requests served "
          f"from typed points) against the default image:")
    header = "".join(f"{f'CPU us/req C={clients}':>18}" for clients in client_counts)
    print(f"  {'image':<9}{header}{'instructions':>14}{'system calls':>14}{'RSS KiB':>9}"
          f"{'start CPU ms':>14}{'wall ms':>9}")
    for shown, name in (("default", PLAIN_LABEL), ("--model", MODEL_LABEL)):
        cells = ""
        for clients in client_counts:
            mine, plain = _figure(results, name, clients), _figure(results, PLAIN_LABEL, clients)
            ratio = f" (x{mine / plain:.2f})" if name != PLAIN_LABEL and mine and plain else ""
            cells += f"{_fmt(mine, '{:.2f}') + ratio:>18}"
        entry = counts.get(name, {})
        syscalls = entry.get("syscalls")
        start = starts.get(name, {})
        print(f"  {shown:<9}{cells}{_fmt(entry.get('instructions'), '{:.0f}'):>14}"
              f"{_fmt(None if syscalls is None else sum(syscalls.values()), '{:.2f}'):>14}"
              f"{_fmt(rss_after_start.get(name), '{}'):>9}"
              f"{_fmt(start.get('cpu_ms'), '{:.1f}'):>14}{_fmt(start.get('wall_ms'), '{:.0f}'):>9}")
    print()


def judge(goals, results, counts, rss_after_start, starts):
    """Adds the model goals to `goals` (run_bench.Goals)."""
    for clients in (1, 32):
        text = (f"kelvro --model CPU time per request <= {CPU_FACTOR_GOAL:.2f}x the default "
                f"image's at C={clients}")
        mine, plain = _figure(results, MODEL_LABEL, clients), _figure(results, PLAIN_LABEL,
                                                                      clients)
        if mine is None or not plain:
            goals.check(text, None, "not measured")
            continue
        goals.check(text, mine <= plain * CPU_FACTOR_GOAL,
                    f"{mine:.2f} us vs {plain:.2f} us (x{mine / plain:.3f})")
    text = (f"kelvro --model user-space instructions per request <= the default image's + "
            f"{EXTRA_INSTRUCTIONS_GOAL} (callgrind, C=1)")
    mine = counts.get(MODEL_LABEL, {}).get("instructions")
    plain = counts.get(PLAIN_LABEL, {}).get("instructions")
    if mine is None or plain is None:
        goals.check(text, None, counts.get(MODEL_LABEL, {}).get("instructions_problem",
                                                                "not counted"))
    else:
        goals.check(text, mine <= plain + EXTRA_INSTRUCTIONS_GOAL,
                    f"{mine:.0f} vs {plain:.0f} ({mine - plain:+.0f})")
    start = starts.get(MODEL_LABEL, {})
    goals.check(f"kelvro --model start-up with {POINTS:,} points <= {START_GOAL_MS:.0f} ms "
                f"(CPU time until it listens, median of {STARTS})",
                None if "cpu_ms" not in start else start["cpu_ms"] <= START_GOAL_MS,
                f"{start['cpu_ms']:.1f} ms (wall {start['wall_ms']:.0f} ms)" if "cpu_ms" in start
                else start.get("failure", "not measured"))
    rss = rss_after_start.get(MODEL_LABEL)
    goals.check(f"kelvro --model resident memory after start-up with {POINTS:,} points < 16 MiB",
                None if rss is None else rss < RSS_GOAL_KIB,
                "not measured" if rss is None else f"{rss} KiB")


def main():
    import run_bench  # here: run_bench imports this module
    parser = load_arguments("kelvro --model against its default image.")
    parser.add_argument("--no-counts", action="store_true")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    build = pathlib.Path(args.build_dir)
    kelvro_bin, loadgen = build / "kelvro", build / "bench" / "kelvro_loadgen"
    model = ModelFile()
    programs = [(PLAIN_LABEL, lambda port: [str(kelvro_bin), "-p", str(port)], "tcp")]
    programs += model.programs(kelvro_bin)
    servers = []
    for label, make_argv, mode in programs:
        port = free_port(socket.SOCK_STREAM)
        servers.append(run_bench.Server(label, make_argv(port), port, mode))
    runs, counts, rss_after_start = {}, {}, {}
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} before the run.\n")
    started = time.monotonic()
    try:
        for server in servers:
            server.start()
            rss_after_start[server.label] = server.rss_after_start
        for round_number in range(args.rounds):
            for clients in (1, 32):
                for server in servers[round_number % 2:] + servers[:round_number % 2]:
                    result = run_bench.run_load(loadgen, server, server.mode, clients, args)
                    runs.setdefault(server.label, {}).setdefault(clients, []).append(result)
        if not args.no_counts:
            run_bench.count_syscalls(servers, loadgen, counts)
    finally:
        for server in servers:
            server.stop()
    try:
        starts = measure_start(kelvro_bin, model)
        if not args.no_counts:
            run_bench.count_instructions(programs, loadgen, counts)
    finally:
        model.cleanup()
    results = {label: {clients: run_bench.summarise(per_clients)
                       for clients, per_clients in by_clients.items()}
               for label, by_clients in runs.items()}
    run_bench.print_table([(server.label, results.get(server.label, {})) for server in servers],
                          (1, 32))
    print_figures(results, counts, rss_after_start, starts, (1, 32))
    goals = run_bench.Goals()
    judge(goals, results, counts, rss_after_start, starts)
    print("Goals:")
    print("\n".join(goals.lines))
    print(f"\nTook {time.monotonic() - started:.0f} s; load average {os.getloadavg()[0]:.2f} at "
          f"the end.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
