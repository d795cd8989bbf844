"""The frame trace's cost in the load benchmark (run_bench.py): kelvro MODBUS/TCP once more
for each trace format, tracing to a file on disk (--trace=FILE, --trace-format=json), in
the same load rotation and cost counts as the others, judged against kelvro MODBUS/TCP
without the trace (the trace-off figures):

- CPU time per request at most 1.3x trace off's, at one and at 32 connections;
- at most one system call per request more than trace off at one connection: the lines of a
  cycle leave in one write, and at one connection a cycle serves one request.

The trace files are emptied after every load run (the server appends, so it writes on at
the new end), which keeps the disk and the page cache out of the other servers' runs; the
bytes written per request are shown, and a run that wrote no trace line counts as failed.
"""
import os
import statistics
import tempfile

CPU_FACTOR_GOAL = 1.3
EXTRA_SYSCALLS_GOAL = 1
OFF_LABEL = "kelvro MODBUS/TCP"
# format shown, file name, extra options
FORMATS = (("text", "trace.txt", []),
           ("JSON", "trace.jsonl", ["--trace-format=json"]))


def label(shown):
    # Short enough for the columns of the tables of run_bench.py.
    return f"kelvro TCP trace ({shown})"


class TraceFiles:
    """The trace files of the traced servers, in a folder on disk removed by cleanup()."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kelvro-trace-", dir="/var/tmp")
        self.paths = {label(shown): os.path.join(self.folder.name, name)
                      for shown, name, _ in FORMATS}

    def programs(self, kelvro_bin):
        """(label, argv for a port, load generator mode) of each traced kelvro."""
        return [(label(shown),
                 lambda port, path=self.paths[label(shown)], extra=tuple(extra):
                 [str(kelvro_bin), "-p", str(port), f"--trace={path}", *extra], "tcp")
                for shown, _, extra in FORMATS]

    def after_run(self, server, result):
        """Notes the trace bytes per request of a traced server's run and empties its file."""
        path = self.paths.get(server.label)
        if path is None or "failure" in result:
            return
        try:
            written = os.path.getsize(path)
            os.truncate(path, 0)
        except OSError as problem:
            result["failure"] = f"trace file: {problem}"
            return
        if written == 0:
            result["failure"] = "the trace file got no line"
        elif result.get("replies_total"):
            result["trace_bytes_per_request"] = written / result["replies_total"]

    def cleanup(self):
        self.folder.cleanup()


def _figure(results, name, clients, key):
    return (results.get(name, {}).get(clients) or {}).get(key)


def _fmt(value, pattern):
    return "-" if value is None else pattern.format(value)


def _syscalls(counts, name):
    syscalls = counts.get(name, {}).get("syscalls")
    return None if syscalls is None else sum(syscalls.values())


def judge(goals, results, counts, noise):
    """Adds the trace goals to `goals` (run_bench.Goals); `results` and `counts` as
    run_bench.judge_goals has them, `noise` the system calls per request that are no
    part of a request."""
    for shown, _, _ in FORMATS:
        name = label(shown)
        for clients in (1, 32):
            text = (f"kelvro trace to a file ({shown}) CPU time per request <= "
                    f"{CPU_FACTOR_GOAL:g}x trace off at C={clients}")
            on = _figure(results, name, clients, "cpu_us_per_request")
            off = _figure(results, OFF_LABEL, clients, "cpu_us_per_request")
            if on is None or not off:
                goals.check(text, None, "not measured")
                continue
            goals.check(text, on <= off * CPU_FACTOR_GOAL,
                        f"{on:.2f} us vs {off:.2f} us (x{on / off:.3f})")
        text = (f"kelvro trace to a file ({shown}) system calls per request <= trace off "
                f"+ {EXTRA_SYSCALLS_GOAL} (strace, C=1)")
        on, off = _syscalls(counts, name), _syscalls(counts, OFF_LABEL)
        if on is None or off is None:
            goals.check(text, None, counts.get(name, {}).get("syscalls_problem", "not counted"))
            continue
        goals.check(text, on <= off + EXTRA_SYSCALLS_GOAL + noise, f"{on:.2f} vs {off:.2f}")


def print_figures(results, runs, counts, client_counts):
    """Trace off and on side by side: CPU time per request (and its ratio to off) per client
    count, trace bytes per request, and the counts at one connection."""
    print("Frame trace to a file (kelvro MODBUS/TCP, --trace=FILE on disk) against trace off:")
    header = "".join(f"{f'CPU us/req C={clients}':>18}" for clients in client_counts)
    print(f"  {'trace':<8}{header}{'bytes/req':>11}{'instructions':>14}{'system calls':>14}")
    rows = [("off", OFF_LABEL)] + [(shown, label(shown)) for shown, _, _ in FORMATS]
    for shown, name in rows:
        cells = ""
        for clients in client_counts:
            on = _figure(results, name, clients, "cpu_us_per_request")
            off = _figure(results, OFF_LABEL, clients, "cpu_us_per_request")
            ratio = f" (x{on / off:.2f})" if name != OFF_LABEL and on and off else ""
            cells += f"{_fmt(on, '{:.2f}') + ratio:>18}"
        sizes = [run["trace_bytes_per_request"] for per_clients in runs.get(name, {}).values()
                 for run in per_clients if "trace_bytes_per_request" in run]
        size = statistics.median(sizes) if sizes else None
        instructions = counts.get(name, {}).get("instructions")
        print(f"  {shown:<8}{cells}{_fmt(size, '{:.0f}'):>11}"
              f"{_fmt(instructions, '{:.0f}'):>14}{_fmt(_syscalls(counts, name), '{:.2f}'):>14}")
    print()
