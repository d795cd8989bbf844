#!/usr/bin/python3
"""Load benchmark of kelvro against a libmodbus reference server; run by `make bench`.

Starts kelvro (MODBUS/TCP, MODBUS UDP and RTU over TCP, one process each, standard output
to /dev/null) and the reference MODBUS/TCP server on free ports of 127.0.0.1, drives them in
turn with the closed-loop load generator at each client count, and prints requests/s,
p50/p99 latency and the server's CPU time per request next to the goals they are judged
against. Every process started here is stopped again by its PID, whatever happens.
"""
import argparse
import json
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
START_TIMEOUT_S = 5.0
STOP_TIMEOUT_S = 3.0
RSS_GOAL_KIB = 8 * 1024
SAME_COST_TOLERANCE = 0.10  # UDP and RTU over TCP may cost 10 % more per request than TCP
# Above this load average per CPU before the run, the verdicts are flagged as unreliable.
BUSY_LOAD_PER_CPU = 0.5

TCP_LISTEN = "0A"  # socket states in /proc/net/tcp and /proc/net/udp
UDP_BOUND = "07"


def free_port(kind):
    """A port that nothing on this host uses right now for `kind` (SOCK_STREAM/SOCK_DGRAM)."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """One server process under test; reads its CPU time and memory from /proc."""

    def __init__(self, label, argv, port, mode):
        self.label = label
        self.argv = argv
        self.port = port
        self.mode = mode  # the load generator's mode for this server
        self.transport = "udp" if mode == "udp" else "tcp"  # where its socket shows in /proc
        self.proc = None
        self.stderr = tempfile.TemporaryFile()
        self.rss_after_start = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"exited at start-up with status {self.proc.returncode}"
                                   f"{self.error_text()}")
            if self.is_listening():
                self.rss_after_start = self.rss_kib()
                return
            time.sleep(0.02)
        raise RuntimeError(f"not listening on port {self.port} after {START_TIMEOUT_S:.0f} s"
                           f"{self.error_text()}")

    def error_text(self):
        self.stderr.seek(0)
        text = self.stderr.read().decode(errors="replace").strip()
        return f": {text.splitlines()[-1]}" if text else ""

    def socket_inodes(self):
        inodes = set()
        fd_dir = pathlib.Path(f"/proc/{self.proc.pid}/fd")
        for fd in fd_dir.iterdir():
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        return inodes

    def is_listening(self):
        """True once this process itself holds the listening (or bound UDP) socket."""
        try:
            inodes = self.socket_inodes()
            table = pathlib.Path(f"/proc/net/{self.transport}").read_text().splitlines()[1:]
        except OSError:
            return False
        wanted_state = TCP_LISTEN if self.transport == "tcp" else UDP_BOUND
        for line in table:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == self.port and fields[3] == wanted_state and fields[9] in inodes:
                return True
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def cpu_seconds(self):
        """User + system time of the process so far, from /proc/PID/stat."""
        stat = pathlib.Path(f"/proc/{self.proc.pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()  # the name may hold blanks
        utime, stime = int(fields[11]), int(fields[12])  # fields 14 and 15 of the line
        return (utime + stime) / CLOCK_TICKS

    def rss_kib(self):
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


def run_load(loadgen, server, mode, clients, args):
    """One measured run; returns the load generator's figures plus the server's CPU cost."""
    command = [str(loadgen), "-m", mode, "-H", "127.0.0.1", "-p", str(server.port),
               "-c", str(clients), "-t", str(args.seconds), "-w", str(args.warmup), "-j"]
    cpu_before = server.cpu_seconds()
    try:
        done = subprocess.run(command, capture_output=True, text=True,
                              timeout=args.seconds + args.warmup + 15)
    except subprocess.TimeoutExpired:
        return {"failure": "load generator did not finish in time"}
    try:
        cpu_used = server.cpu_seconds() - cpu_before
    except OSError:
        cpu_used = None
    if cpu_used is None or not server.alive():
        server.proc.wait()
        return {"failure": f"{server.label} died during the run "
                           f"(status {server.proc.returncode}){server.error_text()}"}
    if done.returncode != 0:
        return {"failure": done.stderr.strip() or f"load generator status {done.returncode}"}
    try:
        figures = json.loads(done.stdout)
    except ValueError:
        return {"failure": f"unreadable load generator output: {done.stdout[:200]!r}"}
    served = figures["replies_total"]
    figures["cpu_us_per_request"] = cpu_used * 1e6 / served if served else None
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
               for key in ("rps", "p50_us", "p99_us", "cpu_us_per_request")}
    summary["errors"] = sum(run["errors"] for run in good)
    summary["timeouts"] = sum(run["timeouts"] for run in good)
    summary["failed_runs"] = len(runs) - len(good)
    return summary


def fmt(value, pattern="{:.0f}"):
    return "-" if value is None else pattern.format(value)


def print_table(rows, client_counts):
    print(f"{'server':<28}{'clients':>8}{'req/s':>10}{'p50 us':>9}{'p99 us':>9}"
          f"{'CPU us/req':>12}{'errors':>8}{'timeouts':>10}")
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


def figure(results, clients, key):
    summary = results.get(clients) or {}
    return summary.get(key)


def judge_goals(kelvro, reference, udp, rtu, rss_after_start):
    goals = Goals()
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
    for label, results, client_counts in (("UDP", udp, (1,)), ("RTU over TCP", rtu, (1, 32))):
        for clients in client_counts:
            mine = figure(results, clients, "cpu_us_per_request")
            tcp = figure(kelvro, clients, "cpu_us_per_request")
            if mine is None or not tcp:
                goals.check(f"{label} CPU time per request within 10% of TCP's at C={clients}",
                            None, "not measured")
                continue
            ratio = mine / tcp
            goals.check(f"{label} CPU time per request within 10% of TCP's at C={clients}",
                        ratio <= 1.0 + SAME_COST_TOLERANCE,
                        f"{mine:.2f} us vs {tcp:.2f} us ({(ratio - 1.0) * 100.0:+.1f}%)")
    return goals


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build-bench"),
                        help="CMake tree holding kelvro and bench/ (default: build-bench)")
    parser.add_argument("--seconds", type=float, default=3.0, help="measured seconds per run")
    parser.add_argument("--warmup", type=float, default=0.5, help="warm-up seconds per run")
    parser.add_argument("--rounds", type=int, default=3,
                        help="runs per figure; the median is reported")
    parser.add_argument("--clients", default="1,32", help="client counts, comma-separated")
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
    kelvro_bin = build / "kelvro"
    for needed in (loadgen, reference_bin):
        if not os.access(needed, os.X_OK):
            print(f"run_bench: {needed} is missing; build the bench tree first (make bench)",
                  file=sys.stderr)
            return 1

    port = free_port(socket.SOCK_STREAM)
    reference = Server("reference (libmodbus) TCP", [str(reference_bin), str(port)], port, "tcp")
    kelvros = []
    unavailable = {}
    if os.access(kelvro_bin, os.X_OK):
        for label, mode, option in (("kelvro MODBUS/TCP", "tcp", "tcp"),
                                    ("kelvro MODBUS UDP", "udp", "udp"),
                                    ("kelvro RTU over TCP", "rtu-over-tcp", "enc")):
            port = free_port(socket.SOCK_DGRAM if mode == "udp" else socket.SOCK_STREAM)
            kelvros.append(Server(label, [str(kelvro_bin), "-m", option, "-p", str(port)],
                                  port, mode))
    else:
        unavailable["kelvro"] = f"{kelvro_bin} is not built"

    print(f"Load benchmark on 127.0.0.1: closed loop, Read Holding Registers (10 registers), "
          f"{args.rounds} round(s) of {args.seconds:g} s (+{args.warmup:g} s warm-up) per "
          f"figure, median shown.")
    print(f"Server CPU per request: utime + stime from /proc/PID/stat over the run "
          f"(tick {1000 // CLOCK_TICKS} ms) / replies served.")
    load_before = os.getloadavg()[0]
    print(f"{os.cpu_count()} CPUs, load average {load_before:.2f} before the run "
          f"(other work on the machine shows up in every figure).\n")

    started = time.monotonic()
    runs = {}
    rss_after_load = {}
    servers = [reference] + kelvros
    try:
        try:
            reference.start()
        except RuntimeError as problem:
            print(f"run_bench: {reference.label}: {problem}", file=sys.stderr)
            return 1
        for server in kelvros:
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
                    runs.setdefault(server.label, {}).setdefault(clients, []).append(result)
        rss_after_load = {server.label: server.rss_kib() for server in servers if server.alive()}
    finally:
        for server in servers:
            server.stop()

    results = {label: {clients: summarise(per_clients)
                       for clients, per_clients in by_clients.items()}
               for label, by_clients in runs.items()}
    # kelvro's TCP figures first, the reference's right below them.
    shown = kelvros[:1] + [reference] + kelvros[1:]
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

    kelvro_tcp = kelvros[0] if kelvros else None
    goals = judge_goals(results.get("kelvro MODBUS/TCP", {}), results.get(reference.label, {}),
                        results.get("kelvro MODBUS UDP", {}),
                        results.get("kelvro RTU over TCP", {}),
                        kelvro_tcp.rss_after_start if kelvro_tcp else None)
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
    if args.strict and (goals.missed or wrong_replies or failed or unavailable):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
