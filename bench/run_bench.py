#!/usr/bin/python3
"""Load benchmark of kelvro against a libmodbus reference server; run by `make bench`.

Starts kelvro (MODBUS/TCP, MODBUS UDP and RTU over TCP, one process each, standard output
to /dev/null), a floor server per transport and the reference MODBUS/TCP server on free
ports of 127.0.0.1, drives them in turn with the closed-loop load generator at each client
count, and prints requests/s, p50/p99 latency and the server's CPU time per request next to
the goals they are judged against; kelvro MODBUS/TCP runs once more with its images in a
new image file on disk (--image). It times 1,000 large writes sent in one go against the
same sent one at a time, each round against a fresh kelvro (pipelined_writes.py). kelvro
MODBUS/TCP also runs with the frame trace to a file, text and JSON (trace_cost.py), and
with one of 32 connections on a unit delayed by a --fault rule (fault_delay.py), and
MODBUS/TCP Security (-m tls) runs beside plain MODBUS/TCP, followed by its handshakes with
an ECDSA and an RSA server key (tls_cost.py), and once more serving its unit 1 from a
generated 10,000-point device model (--model; model_cost.py, which also times its
start-up). After the load servers have stopped, kelvro serves a model of 100,000 points whose
values move, idle and under reads of 100 registers, against the same points fixed
(motion_cost.py), serves a model of 100 points with --http under HTTP load (paced
clients reading /metrics and the point list, event streams open) against the same kelvro
without --http (http_cost.py), and runs the pass-through (--upstream) to a MODBUS/TCP device
and to an RTU device on a pseudo-terminal pair against the device talked to directly
(passthru_cost.py). Then it counts, at one connection, the system calls per request of each
running server (strace) and the user-space instructions per request of each under callgrind
(cost_counts.py). Every process started here is stopped again by its PID, whatever
happens.
"""
import argparse
import os
import pathlib
import signal
import socket
import statistics
import sys
import tempfile
import time

from server_process import (CLOCK_TICKS, LOCALHOST, REPO, Server, free_port, loadgen_mode_args,
                            run_loadgen)
import cost_counts
import fault_delay
import http_cost
import model_cost
import motion_cost
import passthru_cost
import pipelined_writes
import tls_cost
import trace_cost

__all__ = ["REPO", "Server", "free_port"]  # what soak.py and others take from here

RSS_GOAL_KIB = 8 * 1024
SAME_COST_TOLERANCE = 0.10  # UDP and RTU over TCP may cost 10 % more per request than TCP
# kelvro's CPU time per request may exceed its floor's by this much, per client count.
FLOOR_TOLERANCE = {1: 0.05, 32: 0.10}
INSTRUCTIONS_GOAL = 1500  # user-space instructions per MODBUS/TCP request at one connection
SYSCALLS_GOAL = 4  # per request at one connection: wait, receive, send, one write of the log
# Above this load average per CPU before the run, the verdicts are flagged as unreliable.
BUSY_LOAD_PER_CPU = 0.5

# name, load generator mode, -m of kelvro and of the floor
TRANSPORTS = (("MODBUS/TCP", "tcp", "tcp"),
              ("MODBUS UDP", "udp", "udp"),
              ("RTU over TCP", "rtu-over-tcp", "enc"))
REFERENCE = "reference (libmodbus) TCP"
# kelvro MODBUS/TCP serving its images from an image file: within this much of its CPU time
# per request from anonymous memory, per client count.
IMAGE_LABEL = "kelvro MODBUS/TCP --image"
IMAGE_TOLERANCE = 0.05


def kelvro_label(transport):
    return f"kelvro {transport}"


def floor_label(transport):
    return f"floor {transport}"


def run_load(loadgen, server, mode, clients, args):
    """One measured run; returns the load generator's figures plus the server's CPU cost."""
    command = [str(loadgen), *loadgen_mode_args(mode), "-H", LOCALHOST, "-p", str(server.port),
               "-c", str(clients), "-t", str(args.seconds), "-w", str(args.warmup), "-j"]
    user_before, system_before = server.cpu_split()
    figures = run_loadgen(command, args.seconds + args.warmup + 15)
    try:
        user_after, system_after = server.cpu_split()
        user_used, system_used = user_after - user_before, system_after - system_before
        cpu_used = user_used + system_used
    except OSError:
        cpu_used = None
    if cpu_used is None or not server.alive():
        server.proc.wait()
        return {"failure": f"{server.label} died during the run "
                           f"(status {server.proc.returncode}){server.error_text()}"}
    if "failure" in figures:
        return figures
    served = figures["replies_total"]
    figures["cpu_us_per_request"] = cpu_used * 1e6 / served if served else None
    figures["user_us_per_request"] = user_used * 1e6 / served if served else None
    figures["system_us_per_request"] = system_used * 1e6 / served if served else None
    figures["cpu_seconds"] = cpu_used
    return figures


def median_of(runs, key):
    values = [run[key] for run in runs if run.get(key) is not None]
    return statistics.median(values) if values else None


def summarise(runs):
    good = [run for run in runs if "failure" not in run]
    if not good:
        return {"failure": runs[0]["failure"] if runs else "not run"}
    summary = {key: median_of(good, key)
               for key in ("rps", "p50_us", "p99_us", "cpu_us_per_request",
                           "user_us_per_request", "system_us_per_request")}
    summary["errors"] = sum(run["errors"] for run in good)
    summary["timeouts"] = sum(run["timeouts"] for run in good)
    summary["failed_runs"] = len(runs) - len(good)
    return summary


def fmt(value, pattern="{:.0f}"):
    return "-" if value is None else pattern.format(value)


def split_text(summary):
    user, system = summary["user_us_per_request"], summary["system_us_per_request"]
    return "-" if user is None or system is None else f"{user:.1f}+{system:.1f}"


def print_table(rows, client_counts):
    print(f"{'server':<28}{'clients':>8}{'req/s':>10}{'p50 us':>9}{'p99 us':>9}"
          f"{'CPU us/req':>12}{'usr+sys':>12}{'errors':>8}{'timeouts':>10}")
    for clients in client_counts:
        for label, results in rows:
            summary = results.get(clients)
            if summary is None:
                continue
            if "failure" in summary:
                print(f"{label:<28}{clients:>8}  failed: {summary['failure']}")
                continue
            note = f"  ({summary['failed_runs']} runs failed)" if summary["failed_runs"] else ""
            print(f"{label:<28}{clients:>8}{fmt(summary['rps']):>10}{fmt(summary['p50_us']):>9}"
                  f"{fmt(summary['p99_us']):>9}"
                  f"{fmt(summary['cpu_us_per_request'], '{:.2f}'):>12}"
                  f"{split_text(summary):>12}"
                  f"{summary['errors']:>8}{summary['timeouts']:>10}{note}")
        print()


class Goals:
    """The figures are judged against these; each line says met, missed or not measured."""

    def __init__(self):
        self.lines = []
        self.missed = 0

    def check(self, text, ok, detail):
        if ok is None:
            verdict = "n/a "
        elif ok:
            verdict = "met "
        else:
            verdict = "MISS"
            self.missed += 1
        self.lines.append(f"  [{verdict}] {text}: {detail}")


def print_goals_alone(judged, started):
    """The goals of a benchmark run on its own, `judged` as (text, ok, detail), and how long
    it took since `started` (time.monotonic)."""
    goals = Goals()
    for text, ok, detail in judged:
        goals.check(text, ok, detail)
    print("Goals:")
    print("\n".join(goals.lines))
    print(f"\nTook {time.monotonic() - started:.0f} s; load average {os.getloadavg()[0]:.2f} at "
          f"the end.")


def figure(results, clients, key):
    summary = results.get(clients) or {}
    return summary.get(key)


def judge_goals(results, rss_after_start, counts, pipelined, image_rss_after_start=None):
    """`results`: {label: {clients: summary}}; `counts`: {label: {"instructions": n,
    "syscalls": {name: per request}}} or the reason they were not counted; `pipelined`:
    pipelined_writes.measure_all's result, empty when kelvro was not measured."""
    goals = Goals()
    kelvro = results.get(kelvro_label("MODBUS/TCP"), {})
    reference = results.get(REFERENCE, {})
    for clients in (1, 32):
        mine = figure(kelvro, clients, "cpu_us_per_request")
        theirs = figure(reference, clients, "cpu_us_per_request")
        goals.check(f"kelvro CPU time per request <= reference's at C={clients}",
                    None if mine is None or theirs is None else mine <= theirs,
                    f"{fmt(mine, '{:.2f}')} us vs {fmt(theirs, '{:.2f}')} us")
    mine = figure(kelvro, 32, "p99_us")
    theirs = figure(reference, 32, "p99_us")
    goals.check("kelvro p99 latency at C=32 no worse than reference's",
                None if mine is None or theirs is None else mine <= theirs,
                f"{fmt(mine)} us vs {fmt(theirs)} us")
    goals.check("kelvro resident memory after start-up < 8 MiB",
                None if rss_after_start is None else rss_after_start < RSS_GOAL_KIB,
                f"{fmt(rss_after_start)} KiB")
    for transport, clients in (("MODBUS UDP", 1), ("RTU over TCP", 1), ("RTU over TCP", 32)):
        text = f"{transport} CPU time per request within 10% of TCP's at C={clients}"
        mine = figure(results.get(kelvro_label(transport), {}), clients, "cpu_us_per_request")
        tcp = figure(kelvro, clients, "cpu_us_per_request")
        if mine is None or not tcp:
            goals.check(text, None, "not measured")
            continue
        ratio = mine / tcp
        goals.check(text, ratio <= 1.0 + SAME_COST_TOLERANCE,
                    f"{mine:.2f} us vs {tcp:.2f} us ({(ratio - 1.0) * 100.0:+.1f}%)")
    for transport, _, _ in TRANSPORTS:
        for clients, tolerance in FLOOR_TOLERANCE.items():
            text = (f"kelvro {transport} CPU time per request within {tolerance * 100:.0f}% "
                    f"of its floor's at C={clients}")
            mine = figure(results.get(kelvro_label(transport), {}), clients,
                          "cpu_us_per_request")
            floor = figure(results.get(floor_label(transport), {}), clients,
                           "cpu_us_per_request")
            if mine is None or not floor:
                goals.check(text, None, "not measured")
                continue
            goals.check(text, mine <= floor * (1.0 + tolerance),
                        f"{mine:.2f} us vs {floor:.2f} us (x{mine / floor:.3f})")
    tcp_counts = counts.get(kelvro_label("MODBUS/TCP"), {})
    instructions = tcp_counts.get("instructions")
    goals.check(f"kelvro MODBUS/TCP user-space instructions per request <= "
                f"{INSTRUCTIONS_GOAL} (callgrind, C=1)",
                None if instructions is None else instructions <= INSTRUCTIONS_GOAL,
                fmt(instructions) if instructions is not None
                else tcp_counts.get("instructions_problem", "not counted"))
    for transport, _, _ in TRANSPORTS:
        by_label = counts.get(kelvro_label(transport), {})
        syscalls = by_label.get("syscalls")
        total = None if syscalls is None else sum(syscalls.values())
        goals.check(f"kelvro {transport} system calls per request <= {SYSCALLS_GOAL} (strace, C=1)",
                    None if total is None
                    else total <= SYSCALLS_GOAL + cost_counts.SYSCALL_NOISE,
                    f"{total:.2f}" if total is not None
                    else by_label.get("syscalls_problem", "not counted"))
    for text, ok, detail in pipelined_writes.judged(pipelined):
        goals.check(text, ok, detail)
    goals.check("kelvro --image resident memory after start-up < 8 MiB",
                None if image_rss_after_start is None
                else image_rss_after_start < RSS_GOAL_KIB,
                f"{fmt(image_rss_after_start)} KiB")
    for clients in (1, 32):
        text = (f"kelvro --image CPU time per request within {IMAGE_TOLERANCE * 100:.0f}% "
                f"of without at C={clients}")
        mine = figure(results.get(IMAGE_LABEL, {}), clients, "cpu_us_per_request")
        plain = figure(kelvro, clients, "cpu_us_per_request")
        if mine is None or not plain:
            goals.check(text, None, "not measured")
            continue
        goals.check(text, mine <= plain * (1.0 + IMAGE_TOLERANCE),
                    f"{mine:.2f} us vs {plain:.2f} us ({(mine / plain - 1.0) * 100.0:+.1f}%)")
    return goals


def syscall_text(syscalls):
    total = sum(syscalls.values())
    return f"{total:.2f} (" + ", ".join(f"{name} {count:.2f}"
                                        for name, count in syscalls.items()) + ")"


def count_syscalls(servers, loadgen, counts):
    """strace attached to each running server at one connection, N and then 2N requests."""
    missing = cost_counts.missing_tool("strace", "strace")
    for server in servers:
        entry = counts.setdefault(server.label, {})
        if missing or not server.alive():
            entry["syscalls_problem"] = missing or "server not running"
            continue
        try:
            entry["syscalls"] = cost_counts.syscalls_per_request(server, loadgen)
        except (cost_counts.CountError, OSError, ValueError) as problem:
            entry["syscalls_problem"] = str(problem)
    return missing


def count_instructions(programs, loadgen, counts):
    """Each server under callgrind for two runs; `programs`: (label, make_argv, mode)."""
    missing = cost_counts.missing_tool("valgrind", "valgrind")
    for label, make_argv, mode in programs:
        entry = counts.setdefault(label, {})
        if missing:
            entry["instructions_problem"] = missing
            continue
        try:
            entry["instructions"] = cost_counts.instructions_per_request(label, make_argv, mode,
                                                                         loadgen)
        except (cost_counts.CountError, OSError, ValueError) as problem:
            entry["instructions_problem"] = str(problem)
    return missing


def print_counts(labels, counts):
    print(f"Counted at one connection: user-space instructions per request (callgrind, "
          f"{cost_counts.INSTRUCTION_RUNS[0]} vs {cost_counts.INSTRUCTION_RUNS[1]} requests) "
          f"and system calls\nper request (strace, {cost_counts.SYSCALL_RUNS[0]} vs "
          f"{cost_counts.SYSCALL_RUNS[1]} requests):")
    for label in labels:
        entry = counts.get(label, {})
        instructions = entry.get("instructions")
        syscalls = entry.get("syscalls")
        print(f"  {label:<26}{fmt(instructions):>7} instructions   "
              f"{syscall_text(syscalls) if syscalls is not None else '-'} system calls")
    problems = sorted({problem for entry in counts.values()
                       for key, problem in entry.items() if key.endswith("_problem")})
    for problem in problems:
        print(f"  not counted: {problem}")
    print()


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build-bench"),
                        help="CMake tree holding kelvro and bench/ (default: build-bench)")
    parser.add_argument("--seconds", type=float, default=3.0, help="measured seconds per run")
    parser.add_argument("--warmup", type=float, default=0.5, help="warm-up seconds per run")
    parser.add_argument("--rounds", type=int, default=3,
                        help="runs per figure; the median is reported")
    parser.add_argument("--clients", default="1,32", help="client counts, comma-separated")
    parser.add_argument("--no-counts", action="store_true",
                        help="skip the callgrind and strace counts at one connection")
    parser.add_argument("--strict", action="store_true",
                        help="exit with status 1 when a goal is missed or a reply was wrong")
    args = parser.parse_args()
    args.client_counts = [int(text) for text in args.clients.split(",")]
    if args.seconds <= 0 or args.warmup < 0 or args.rounds < 1 or min(args.client_counts) < 1:
        parser.error("durations, rounds and client counts must be positive")
    return args


def main():
    args = parse_arguments()
    # A SIGTERM (from make or a CI time-out) unwinds through the finally below like Ctrl-C
    # does, so the servers started here are stopped too.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    build = pathlib.Path(args.build_dir)
    loadgen = build / "bench" / "kelvro_loadgen"
    reference_bin = build / "bench" / "kelvro_reference_server"
    floor_bin = build / "bench" / "kelvro_floor_server"
    kelvro_bin = build / "kelvro"
    for needed in (loadgen, reference_bin, floor_bin):
        if not os.access(needed, os.X_OK):
            print(f"run_bench: {needed} is missing; build the bench tree first (make bench)",
                  file=sys.stderr)
            return 1

    def port_for(mode):
        return free_port(socket.SOCK_DGRAM if mode == "udp" else socket.SOCK_STREAM)

    port = port_for("tcp")
    reference = Server(REFERENCE, [str(reference_bin), str(port)], port, "tcp")
    # (label, argv for a port, load generator mode): kelvro and its floor per transport.
    programs = []
    unavailable = {}
    for transport, mode, option in TRANSPORTS:
        if os.access(kelvro_bin, os.X_OK):
            programs.append((kelvro_label(transport),
                             lambda port, option=option: [str(kelvro_bin), "-m", option,
                                                          "-p", str(port)], mode))
        programs.append((floor_label(transport),
                         lambda port, option=option: [str(floor_bin), "-m", option,
                                                      "-p", str(port)], mode))
    if not os.access(kelvro_bin, os.X_OK):
        unavailable["kelvro"] = f"{kelvro_bin} is not built"
    # A new (sparse) image file on disk, removed at the end.
    image_folder = tempfile.TemporaryDirectory(prefix="kelvro-bench-", dir="/var/tmp")
    image_file = os.path.join(image_folder.name, "bench.img")
    if os.access(kelvro_bin, os.X_OK):
        programs.append((IMAGE_LABEL, lambda port: [str(kelvro_bin), "-p", str(port),
                                                    "--image", image_file], "tcp"))
    trace_files = trace_cost.TraceFiles()
    if os.access(kelvro_bin, os.X_OK):
        programs.extend(trace_files.programs(kelvro_bin))
    tls_files = tls_cost.TlsFiles()
    if os.access(kelvro_bin, os.X_OK):
        programs.extend(tls_files.programs(kelvro_bin))
    model_file = model_cost.ModelFile()
    if os.access(kelvro_bin, os.X_OK):
        programs.extend(model_file.programs(kelvro_bin))
    others = []
    for label, make_argv, mode in programs:
        port = port_for(mode)
        others.append(Server(label, make_argv(port), port, mode))

    print(f"Load benchmark on 127.0.0.1: closed loop, Read Holding Registers (10 registers), "
          f"{args.rounds} round(s) of {args.seconds:g} s (+{args.warmup:g} s warm-up) per "
          f"figure, median shown.")
    print(f"Server CPU per request: utime + stime from /proc/PID/stat over the run "
          f"(tick {1000 // CLOCK_TICKS} ms) / replies served; usr+sys splits it.")
    print("A floor answers with canned replies and makes kelvro's system calls per request "
          "(select, receive,\nsend, one write of kelvro's log output): the least a server "
          "doing that can cost.")
    load_before = os.getloadavg()[0]
    print(f"{os.cpu_count()} CPUs, load average {load_before:.2f} before the run "
          f"(other work on the machine shows up in every figure).\n")

    started = time.monotonic()
    runs = {}
    rss_after_load = {}
    tls_peak_rss = None
    counts = {}
    servers = [reference] + others
    try:
        try:
            reference.start()
        except RuntimeError as problem:
            print(f"run_bench: {reference.label}: {problem}", file=sys.stderr)
            return 1
        for server in others:
            try:
                server.start()
            except RuntimeError as problem:
                unavailable[server.label] = str(problem)
                server.stop()
        active = [server for server in servers if server.alive()]
        # Alternate the servers within each round and rotate who goes first, so that a
        # change in the machine's load hits every server alike.
        for round_number in range(args.rounds):
            for clients in args.client_counts:
                shift = round_number % len(active)
                for server in active[shift:] + active[:shift]:
                    if not server.alive():
                        continue
                    result = run_load(loadgen, server, server.mode, clients, args)
                    trace_files.after_run(server, result)
                    runs.setdefault(server.label, {}).setdefault(clients, []).append(result)
        rss_after_load = {server.label: server.rss_kib() for server in servers if server.alive()}
        tls_server = next((server for server in servers
                           if server.label == tls_cost.TLS_LABEL and server.alive()), None)
        tls_peak_rss = tls_server.peak_rss_kib() if tls_server else None
        if not args.no_counts:
            # After the timed runs, so that tracing never overlaps them.
            count_syscalls(others, loadgen, counts)
    finally:
        for server in servers:
            server.stop()
    # Each round starts a kelvro of its own, once nothing else is running.
    pipelined = pipelined_writes.measure_all(kelvro_bin) if "kelvro" not in unavailable else {}
    delayed = (fault_delay.measure(kelvro_bin, loadgen, args.rounds, args.seconds, args.warmup)
               if "kelvro" not in unavailable else {})
    handshakes = (tls_cost.measure_handshakes(kelvro_bin, loadgen, tls_files, args.rounds,
                                              args.seconds)
                  if "kelvro" not in unavailable else {})
    model_starts = (model_cost.measure_start(kelvro_bin, model_file)
                    if "kelvro" not in unavailable else {})
    motion = (motion_cost.measure(kelvro_bin, loadgen, args.rounds, args.seconds, args.warmup)
              if "kelvro" not in unavailable else {})
    http = (http_cost.measure(kelvro_bin, loadgen, args.rounds, args.seconds, args.warmup)
            if "kelvro" not in unavailable else {})
    passthru = (passthru_cost.measure(kelvro_bin, floor_bin, loadgen, args.rounds, args.seconds,
                                      args.warmup)
                if "kelvro" not in unavailable else {})
    if not args.no_counts:
        count_instructions(programs, loadgen, counts)
    model_file.cleanup()

    results = {label: {clients: summarise(per_clients)
                       for clients, per_clients in by_clients.items()}
               for label, by_clients in runs.items()}
    # kelvro's TCP figures first, its floor and the reference right below them.
    shown = others[:2] + [reference] + others[2:]
    rows = [(server.label, results.get(server.label, {})) for server in shown]
    print_table(rows, args.client_counts)

    for label, problem in unavailable.items():
        print(f"{label}: not measured: {problem}")
    print("Resident memory (VmRSS):")
    for server in shown:
        if server.rss_after_start is not None:
            print(f"  {server.label:<28} after start-up {server.rss_after_start:>7} KiB, "
                  f"after the load {fmt(rss_after_load.get(server.label)):>7} KiB")
    print()
    if pipelined:
        pipelined_writes.print_results(pipelined)
    if delayed:
        fault_delay.print_results(delayed)
    if not args.no_counts:
        print_counts([label for label, _, _ in programs], counts)
    trace_cost.print_figures(results, runs, counts, args.client_counts)
    rss_after_start = {server.label: server.rss_after_start for server in servers}
    model_cost.print_figures(results, counts, rss_after_start, model_starts, args.client_counts)
    if handshakes:
        tls_cost.print_figures(results, args.client_counts, tls_peak_rss)
        tls_cost.print_handshakes(handshakes)
    if motion:
        motion_cost.print_results(motion)
    if http:
        http_cost.print_results(http)
    if passthru:
        passthru_cost.print_results(passthru)

    kelvro_tcp = others[0] if others and others[0].label == kelvro_label("MODBUS/TCP") else None
    image_server = next((server for server in others if server.label == IMAGE_LABEL), None)
    goals = judge_goals(results, kelvro_tcp.rss_after_start if kelvro_tcp else None, counts,
                        pipelined, image_server.rss_after_start if image_server else None)
    image_folder.cleanup()
    trace_cost.judge(goals, results, counts, cost_counts.SYSCALL_NOISE)
    for text, ok, detail in fault_delay.judged(delayed):
        goals.check(text, ok, detail)
    tls_cost.judge(goals, results, tls_peak_rss, tls_files.problem)
    model_cost.judge(goals, results, counts, rss_after_start, model_starts)
    for text, ok, detail in motion_cost.judged(motion):
        goals.check(text, ok, detail)
    for text, ok, detail in http_cost.judged(http):
        goals.check(text, ok, detail)
    for text, ok, detail in passthru_cost.judged(passthru):
        goals.check(text, ok, detail)
    trace_files.cleanup()
    tls_files.cleanup()
    print("Goals:")
    print("\n".join(goals.lines))
    if load_before > BUSY_LOAD_PER_CPU * (os.cpu_count() or 1):
        print(f"  The machine was busy (load average {load_before:.2f}): other processes took "
              f"turns on the CPUs, which\n  inflates p99 latency and CPU time per request. "
              f"Rerun on a quiet machine before trusting a verdict.")
    wrong_replies = sum(summary.get("errors", 0) for by_clients in results.values()
                        for summary in by_clients.values())
    if wrong_replies:
        print(f"\nWARNING: {wrong_replies} failed or wrong replies; see the errors column.")
    print(f"\nBenchmark took {time.monotonic() - started:.0f} s; "
          f"load average {os.getloadavg()[0]:.2f} at the end.")

    failed = [label for label, by_clients in results.items()
              if any("failure" in summary for summary in by_clients.values())]
    if reference.label in failed or not runs:
        return 1
    if delayed and fault_delay.failed(delayed):
        failed.append("kelvro with a delayed unit")
    if motion and motion_cost.failed(motion):
        failed.append("kelvro with moving points")
    if http and http_cost.failed(http):
        failed.append("kelvro with --http")
    if passthru and passthru_cost.failed(passthru):
        failed.append("kelvro passing requests on")
    if args.strict and (goals.missed or wrong_replies or failed or unavailable):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
