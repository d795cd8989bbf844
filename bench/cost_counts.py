"""Exact costs per request of a server at one connection, counted rather than timed:

- user-space instructions, with valgrind's callgrind: the server runs under callgrind for a
  run of N1 and one of N2 requests, and (instructions(N2) - instructions(N1)) / (N2 - N1) is
  the cost of one request, start-up and shut-down cancelling out;
- system calls, with strace attached to the running server for N and then 2N requests, per
  call name.

Both runs of a pair use one closed-loop client that sends exactly its count of requests
(kelvro_loadgen -n), with time-outs so long that no request is ever repeated. The counts do
not depend on the machine's load, so they are repeatable to the instruction.
"""
import json
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from server_process import LOCALHOST, Server, free_port, loadgen_mode_args

INSTRUCTION_RUNS = (2000, 12000)
SYSCALL_RUNS = (2000, 4000)
CALLGRIND_START_TIMEOUT_S = 60.0
CALLGRIND_STOP_TIMEOUT_S = 60.0
ATTACH_TIMEOUT_S = 10.0
# Long enough that a request is never repeated, even under valgrind.
NO_RETRY_MS = "60000"
# A count that moves by less than this per request between the two runs is noise (the dot of
# an idle wait, which kelvro prints every 3 s), not part of the request.
SYSCALL_NOISE = 0.005


class CountError(RuntimeError):
    """A count that could not be made; the message says why."""


def missing_tool(tool, package):
    """None when `tool` is on PATH, else the line that says how to install it."""
    if shutil.which(tool):
        return None
    return f"{tool} is missing; install it with: sudo apt-get install -y {package}"


def exact_load(loadgen, mode, port, requests):
    """Sends exactly `requests` requests on one connection and checks every reply came."""
    command = [str(loadgen), *loadgen_mode_args(mode), "-H", LOCALHOST, "-p", str(port),
               "-c", "1", "-n", str(requests), "-t", "600", "-w", "0", "-r", NO_RETRY_MS,
               "-R", NO_RETRY_MS, "-j"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired as expired:
        raise CountError("load generator did not finish in time") from expired
    if done.returncode != 0:
        raise CountError(done.stderr.strip() or f"load generator status {done.returncode}")
    figures = json.loads(done.stdout)
    if (figures["replies_total"], figures["requests_sent"]) != (requests, requests) \
            or figures["errors"]:
        raise CountError(f"{figures['requests_sent']} requests sent, "
                         f"{figures['replies_total']} replies, {figures['errors']} errors "
                         f"instead of {requests} clean round trips")


def callgrind_total(path):
    """The instruction count of a callgrind output file (its `totals:` line)."""
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise CountError(f"no totals in {path}")


def instructions_per_request(label, make_argv, mode, loadgen):
    """User-space instructions per request of the server that `make_argv(port)` starts."""
    totals = []
    for requests in INSTRUCTION_RUNS:
        with tempfile.TemporaryDirectory() as folder:
            out = f"{folder}/callgrind.out"
            port = free_port(socket.SOCK_DGRAM if mode == "udp" else socket.SOCK_STREAM)
            argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + \
                make_argv(port)
            server = Server(label, argv, port, mode, start_timeout=CALLGRIND_START_TIMEOUT_S,
                            stop_timeout=CALLGRIND_STOP_TIMEOUT_S)
            try:
                try:
                    server.start()
                except RuntimeError as problem:
                    raise CountError(str(problem)) from problem
                exact_load(loadgen, mode, port, requests)
            finally:
                server.stop()
            totals.append(callgrind_total(out))
    return (totals[1] - totals[0]) / (INSTRUCTION_RUNS[1] - INSTRUCTION_RUNS[0])


def strace_summary(path):
    """{system call: calls} from the summary of `strace -c -U name,calls`."""
    calls = {}
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            fields = line.split()
            if len(fields) == 2 and fields[1].isdigit() and fields[0] != "total":
                calls[fields[0]] = int(fields[1])
    return calls


def traced_calls(server, loadgen, requests):
    """The system calls `server` makes while it serves `requests` requests on one connection."""
    with tempfile.TemporaryDirectory() as folder:
        out = f"{folder}/strace.out"
        with open(f"{folder}/strace.err", "w+b") as err:
            tracer = subprocess.Popen(
                ["strace", "-f", "-c", "-U", "name,calls", "-o", out, "-p", str(server.proc.pid)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            try:
                deadline = time.monotonic() + ATTACH_TIMEOUT_S
                while b"attached" not in err.read():
                    if tracer.poll() is not None or time.monotonic() > deadline:
                        err.seek(0)
                        raise CountError(f"strace could not attach: "
                                         f"{err.read().decode(errors='replace').strip()}")
                    time.sleep(0.02)
                    err.seek(0)
                exact_load(loadgen, server.mode, server.port, requests)
            finally:
                if tracer.poll() is None:
                    tracer.send_signal(signal.SIGINT)  # detaches and writes the summary
                    try:
                        tracer.wait(timeout=ATTACH_TIMEOUT_S)
                    except subprocess.TimeoutExpired:
                        tracer.kill()
                        tracer.wait()
        return strace_summary(out)


def syscalls_per_request(server, loadgen):
    """{system call: calls per request} of a running server at one connection, with the
    calls that do not grow with the requests left out."""
    first, second = (traced_calls(server, loadgen, requests) for requests in SYSCALL_RUNS)
    extra = SYSCALL_RUNS[1] - SYSCALL_RUNS[0]
    per_request = {name: (second.get(name, 0) - first.get(name, 0)) / extra
                   for name in set(first) | set(second)}
    return {name: value for name, value in sorted(per_request.items())
            if abs(value) >= SYSCALL_NOISE}
