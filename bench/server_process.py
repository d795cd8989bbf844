"""A server process of the benchmarks (kelvro, a floor or the reference): started on a port
of 127.0.0.1, known to be ready once it holds the listening socket itself, measured through
/proc, and stopped by its PID. Shared by run_bench.py, cost_counts.py and soak.py."""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

from modbus_frames import LOCALHOST, free_port  # noqa: E402  (re-exported for the scripts)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
START_TIMEOUT_S = 5.0
STOP_TIMEOUT_S = 3.0

TCP_LISTEN = "0A"  # socket states in /proc/net/tcp and /proc/net/udp
UDP_BOUND = "07"

__all__ = ["REPO", "LOCALHOST", "Server", "free_port", "loadgen_mode_args",
           "run_loadgen", "schedstat_seconds"]


def schedstat_seconds(pid):
    """CPU time (user and system) of process pid so far, from /proc/PID/schedstat: in
    nanoseconds, where /proc/PID/stat counts 10 ms ticks."""
    with open(f"/proc/{pid}/schedstat", encoding="ascii") as stat:
        return int(stat.read().split()[0]) / 1e9


def load_arguments(description):
    """An argument parser with the options of a load measurement run on its own: the build
    tree, the rounds and the seconds and warm-up of each run."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build-dir", default=str(REPO / "build-bench"),
                        help="CMake tree holding kelvro and bench/ (default: build-bench)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--warmup", type=float, default=0.5)
    return parser


def begin_alone(parser):
    """For a benchmark run on its own: its parsed arguments, its build tree and the time it
    began (time.monotonic), once SIGTERM ends it through its clean-ups and the load average
    is printed."""
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} before the run.\n")
    return args, pathlib.Path(args.build_dir), time.monotonic()


def loadgen_mode_args(mode):
    """The load generator's options for `mode`: a mode name ("tcp"), or a sequence of the name
    and the options that mode needs (mode tls: the master's certificate files)."""
    return ["-m", mode] if isinstance(mode, str) else ["-m", *mode]


def run_loadgen(command, timeout):
    """Runs kelvro_loadgen with -j; its figures, or {"failure": why} when it gave none."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"failure": "load generator did not finish in time"}
    if done.returncode != 0:
        return {"failure": done.stderr.strip() or f"load generator status {done.returncode}"}
    try:
        return json.loads(done.stdout)
    except ValueError:
        return {"failure": f"unreadable load generator output: {done.stdout[:200]!r}"}


class Server:
    """One server process under test; reads its CPU time and memory from /proc.

    `argv` may start with a wrapper that runs the server in its own process (valgrind):
    readiness and figures are read from that PID. `start_timeout` and `stop_timeout` give
    such a wrapper the time it needs to start and to write its results on SIGTERM."""

    def __init__(self, label, argv, port, mode, start_timeout=START_TIMEOUT_S,
                 stop_timeout=STOP_TIMEOUT_S):
        self.label = label
        self.argv = argv
        self.port = port
        self.mode = mode  # the load generator's mode for this server (loadgen_mode_args)
        self.transport = "udp" if mode == "udp" else "tcp"  # where its socket shows in /proc
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.proc = None
        self.stderr = tempfile.TemporaryFile()
        self.rss_after_start = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"exited at start-up with status {self.proc.returncode}"
                                   f"{self.error_text()}")
            if self.is_listening():
                self.rss_after_start = self.rss_kib()
                return
            time.sleep(0.02)
        raise RuntimeError(f"not listening on port {self.port} after {self.start_timeout:.0f} s"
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
        user, system = self.cpu_split()
        return user + system

    def cpu_split(self):
        """(user, system) seconds of the process so far, from /proc/PID/stat."""
        stat = pathlib.Path(f"/proc/{self.proc.pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()  # the name may hold blanks
        utime, stime = int(fields[11]), int(fields[12])  # fields 14 and 15 of the line
        return utime / CLOCK_TICKS, stime / CLOCK_TICKS

    def rss_kib(self):
        return self._status_kib("VmRSS:")

    def peak_rss_kib(self):
        """VmHWM, the most resident memory the process has had so far."""
        return self._status_kib("VmHWM:")

    def _status_kib(self, field):
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(field):
                return int(line.split()[1])
        return None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=self.stop_timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()
