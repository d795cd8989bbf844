#!/usr/bin/python3
"""A delayed unit next to undelayed ones: run by `make bench` (run_bench.py) and on its own.

32 MODBUS/TCP connections of one closed-loop load generator: 31 read from unit 1 and the
last one (kelvro_loadgen -U 2) from unit 2, whose latencies the generator keeps apart. Two
kelvro processes serve units 1 and 2 (--units 1,2, standard output to /dev/null), one
plain and one with the rule --fault unit=2:delay=50, and take turns round after round. A
held reply waits in the one wait of kelvro's service cycle, so the 31 connections on unit 1
should not notice it: the goal is that their p99 latency under the rule stays within 1 ms
of the plain kelvro's (medians over the rounds), and that the ruled kelvro's peak resident
memory (VmHWM) stays under 8 MiB. A run where unit 2's replies did not take the 50 ms (the
rule did not fire) or where a reply was wrong counts as failed. Every process started here
is stopped again by its PID, whatever happens.
"""
import os
import pathlib
import signal
import statistics
import sys

from server_process import LOCALHOST, Server, free_port, load_arguments, run_loadgen

CLIENTS = 32
DELAYED_UNIT = 2
DELAY_MS = 50
RULE = f"unit={DELAYED_UNIT}:delay={DELAY_MS}"
P99_TOLERANCE_US = 1000
RSS_GOAL_KIB = 8 * 1024
PLAIN = "plain"
RULED = f"--fault {RULE}"


def _run(loadgen, server, seconds, warmup):
    """One load run of CLIENTS connections, the last on the delayed unit."""
    command = [str(loadgen), "-m", "tcp", "-H", LOCALHOST, "-p", str(server.port),
               "-c", str(CLIENTS), "-U", str(DELAYED_UNIT), "-t", str(seconds),
               "-w", str(warmup), "-j"]
    figures = run_loadgen(command, seconds + warmup + 15)
    if not server.alive():
        return {"failure": f"kelvro died during the run{server.error_text()}"}
    if "failure" in figures:
        return figures
    other = figures["other_unit"]
    if figures["errors"] or figures["timeouts"]:
        figures["failure"] = (f"{figures['errors']} wrong replies or connection errors, "
                              f"{figures['timeouts']} time-outs")
    elif server.label == RULED and other["requests"] and other["p50_us"] < DELAY_MS * 1000:
        figures["failure"] = (f"unit {DELAYED_UNIT} answered in {other['p50_us']} us (p50): "
                              f"the rule did not delay it")
    return figures


def measure(kelvro, loadgen, rounds, seconds, warmup):
    """{label: {"runs": [figures], "peak_rss_kib": n, "failure": text}} for both kelvros."""
    servers = []
    for label, extra in ((PLAIN, []), (RULED, ["--fault", RULE])):
        port = free_port()
        servers.append(Server(label, [str(kelvro), "-p", str(port), "--units",
                                      f"1,{DELAYED_UNIT}", *extra], port, "tcp"))
    results = {server.label: {"runs": []} for server in servers}
    try:
        for server in servers:
            try:
                server.start()
            except RuntimeError as problem:
                results[server.label]["failure"] = str(problem)
        for round_number in range(rounds):
            # Who goes first alternates, so that a change in the machine's load hits both.
            for server in servers[round_number % 2:] + servers[:round_number % 2]:
                if server.alive():
                    results[server.label]["runs"].append(_run(loadgen, server, seconds, warmup))
        for server in servers:
            if server.alive():
                results[server.label]["peak_rss_kib"] = server.peak_rss_kib()
    finally:
        for server in servers:
            server.stop()
    return results


def _median(runs, key, inner=None):
    values = [(run[inner] if inner else run)[key] for run in runs if "failure" not in run]
    return statistics.median(values) if values else None


def _fmt(value, pattern="{:.0f}"):
    return "-" if value is None else pattern.format(value)


def print_results(results):
    print(f"A delayed unit (kelvro MODBUS/TCP --units 1,{DELAYED_UNIT}, {CLIENTS} connections: "
          f"{CLIENTS - 1} on unit 1, one on unit {DELAYED_UNIT}),\nmedians over the rounds:")
    print(f"  {'kelvro':<28}{'req/s':>8}{'p50 us':>8}{'p99 us':>8}"
          f"   unit {DELAYED_UNIT} p50 us   peak RSS KiB   p99 us per round")
    for label, entry in results.items():
        runs = entry["runs"]
        per_round = " ".join(_fmt(run.get("p99_us")) for run in runs)
        print(f"  {label:<28}{_fmt(_median(runs, 'rps')):>8}{_fmt(_median(runs, 'p50_us')):>8}"
              f"{_fmt(_median(runs, 'p99_us')):>8}"
              f"{_fmt(_median(runs, 'p50_us', 'other_unit')):>16}"
              f"{_fmt(entry.get('peak_rss_kib')):>15}   {per_round}")
        problems = sorted({run["failure"] for run in runs if "failure" in run})
        for problem in ([entry["failure"]] if "failure" in entry else []) + problems:
            print(f"    failed: {problem}")
    print()


def judged(results):
    """(text, ok or None, detail) of each goal; None when it could not be measured."""
    plain = _median(results.get(PLAIN, {}).get("runs", []), "p99_us")
    ruled = _median(results.get(RULED, {}).get("runs", []), "p99_us")
    text = (f"unit {DELAYED_UNIT} delayed by {DELAY_MS} ms: p99 of the {CLIENTS - 1} other "
            f"connections within {P99_TOLERANCE_US / 1000:g} ms of without the rule")
    if plain is None or ruled is None:
        latency = (text, None, "not measured")
    else:
        latency = (text, ruled - plain <= P99_TOLERANCE_US,
                   f"{ruled:.0f} us vs {plain:.0f} us ({ruled - plain:+.0f} us)")
    peak = results.get(RULED, {}).get("peak_rss_kib")
    memory = ("kelvro with that rule: peak resident memory (VmHWM) < 8 MiB",
              None if peak is None else peak < RSS_GOAL_KIB, f"{_fmt(peak)} KiB")
    return [latency, memory]


def failed(results):
    """True when a kelvro did not start or a run failed (wrong replies, rule not firing)."""
    return any("failure" in entry or any("failure" in run for run in entry["runs"])
               for entry in results.values())


def main():
    parser = load_arguments(__doc__.splitlines()[0])
    parser.add_argument("--strict", action="store_true",
                        help="exit with status 1 when a goal is missed or a run failed")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    build = pathlib.Path(args.build_dir)
    kelvro, loadgen = build / "kelvro", build / "bench" / "kelvro_loadgen"
    for needed in (kelvro, loadgen):
        if not os.access(needed, os.X_OK):
            print(f"fault_delay: {needed} is missing; build the bench tree first (make bench)",
                  file=sys.stderr)
            return 1
    results = measure(kelvro, loadgen, args.rounds, args.seconds, args.warmup)
    print_results(results)
    verdicts = judged(results)
    for text, ok, detail in verdicts:
        verdict = "n/a " if ok is None else "met " if ok else "MISS"
        print(f"  [{verdict}] {text}: {detail}")
    missed = any(ok is False for _, ok, _ in verdicts)
    return 1 if args.strict and (missed or failed(results)) else 0


if __name__ == "__main__":
    sys.exit(main())
