#!/usr/bin/python3
"""MODBUS/TCP Security (-m tls) in the load benchmark: run by `make bench` (run_bench.py) and
on its own.

A test CA, server certificates with an ECDSA P-256 and an RSA-2048 key and a master's
certificate are made with the openssl command in a temporary folder. run_bench.py puts kelvro
-m tls (ECDSA key) into its load rotation beside kelvro MODBUS/TCP, driven by the load
generator in mode tls (one TLS session per connection, full handshake, then closed-loop
requests), and judges:

- CPU time per request at most 1.3x plain MODBUS/TCP's, at one and at 32 connections;
- peak resident memory (VmHWM) of the TLS server, which has carried 32 TLS connections,
  under 16 MiB.

Handshakes are measured apart, against a kelvro of their own per server key: the load
generator opens one connection per request (-N: connect, handshake, one request, close) and
the server's CPU time per connection is what one handshake costs it; the rate one master gets
is shown beside it (the master's side of the handshake is in that rate too). Every process
started here is stopped again by its PID, whatever happens.
"""
import argparse
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile

from server_process import (LOCALHOST, REPO, Server, free_port, loadgen_mode_args,
                            run_loadgen)
# tests/support, which server_process puts on the path.
from certificates import (CLIENT_EXTENSIONS, MISSING, OPENSSL, SERVER_EXTENSIONS,  # noqa: E402
                          make_ca, make_cert, server_args)

CPU_FACTOR_GOAL = 1.3
RSS_GOAL_KIB = 16 * 1024
PLAIN_LABEL = "kelvro MODBUS/TCP"
TLS_LABEL = "kelvro MODBUS/TCP Security"
# label shown, name of the server's key and certificate, key kind of certificates.make_cert
SERVER_KEYS = (("ECDSA P-256", "server-ec", "ec"), ("RSA-2048", "server-rsa", "rsa"))


class TlsFiles:
    """The certificates of the benchmark in a folder removed by cleanup(); `problem` says why
    they could not be made (no openssl command, or it failed), None when they are there."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kelvro-tls-")
        self.path = pathlib.Path(self.folder.name)
        self.problem = None
        if OPENSSL is None:
            self.problem = MISSING
            return
        try:
            make_ca(self.path, "ca", "/CN=kelvro bench CA")
            for _, name, key in SERVER_KEYS:
                make_cert(self.path, name, "/CN=localhost", "ca", key=key,
                          extensions=SERVER_EXTENSIONS)
            make_cert(self.path, "master", "/CN=bench master", "ca", extensions=CLIENT_EXTENSIONS)
        except (OSError, subprocess.SubprocessError) as failure:
            self.problem = f"openssl could not make the certificates: {failure}"

    def server_argv(self, kelvro_bin, port, name="server-ec"):
        return [str(kelvro_bin), *server_args(self.path, port, name)]

    def loadgen_mode(self):
        """The load generator's mode tls with the master's files (see server_process)."""
        return ("tls", "-C", str(self.path / "master.pem"), "-K", str(self.path / "master.key"),
                "-A", str(self.path / "ca.pem"))

    def programs(self, kelvro_bin):
        """(label, argv for a port, load generator mode) of the TLS server in the rotation."""
        if self.problem:
            return []
        return [(TLS_LABEL, lambda port: self.server_argv(kelvro_bin, port), self.loadgen_mode())]

    def cleanup(self):
        self.folder.cleanup()


def _handshake_run(loadgen, server, mode, seconds):
    command = [str(loadgen), *loadgen_mode_args(mode), "-H", LOCALHOST, "-p", str(server.port),
               "-c", "1", "-N", "-t", str(seconds), "-w", "0.2", "-j"]
    before = server.cpu_seconds()
    figures = run_loadgen(command, seconds + 15)
    if not server.alive():
        return {"failure": f"kelvro died during the run{server.error_text()}"}
    if "failure" in figures:
        return figures
    if figures["errors"] or figures["timeouts"]:
        return {"failure": f"{figures['errors']} errors, {figures['timeouts']} time-outs"}
    connections = figures["replies_total"]  # one request, so one handshake, per connection
    used = server.cpu_seconds() - before
    return {"rate": figures["rps"],
            "cpu_ms": used * 1e3 / connections if connections else None}


def measure_handshakes(kelvro_bin, loadgen, files, rounds, seconds):
    """{key label: {"rate": handshakes/s of one master, "cpu_ms": server CPU per handshake}}
    or {key label: {"failure": why}}; medians over the rounds."""
    results = {}
    if files.problem:
        return {label: {"failure": files.problem} for label, _, _ in SERVER_KEYS}
    for label, name, _ in SERVER_KEYS:
        port = free_port()
        server = Server(f"kelvro -m tls ({label})",
                        files.server_argv(kelvro_bin, port, name), port, "tls")
        runs = []
        try:
            server.start()
            runs = [_handshake_run(loadgen, server, files.loadgen_mode(), seconds)
                    for _ in range(rounds)]
        except RuntimeError as problem:
            runs = [{"failure": str(problem)}]
        finally:
            server.stop()
        good = [run for run in runs if "failure" not in run and run["cpu_ms"] is not None]
        if not good:
            results[label] = {"failure": runs[0].get("failure", "no handshake completed")}
            continue
        results[label] = {key: statistics.median(run[key] for run in good)
                          for key in ("rate", "cpu_ms")}
    return results


def _figure(results, name, clients):
    return (results.get(name, {}).get(clients) or {}).get("cpu_us_per_request")


def print_figures(results, client_counts, peak_rss):
    print("MODBUS/TCP Security (kelvro -m tls, ECDSA P-256 server key, TLS 1.3) against plain "
          "MODBUS/TCP:")
    for clients in client_counts:
        secure = _figure(results, TLS_LABEL, clients)
        plain = _figure(results, PLAIN_LABEL, clients)
        ratio = f" (x{secure / plain:.2f})" if secure and plain else ""
        print(f"  C={clients:<3} CPU us/req {'-' if secure is None else f'{secure:.2f}'}{ratio}"
              f" vs {'-' if plain is None else f'{plain:.2f}'} plain")
    print(f"  peak resident memory (VmHWM) after the runs with 32 TLS connections: "
          f"{'-' if peak_rss is None else peak_rss} KiB")


def print_handshakes(handshakes):
    print("  Handshakes, one connection per request (the server's CPU time per handshake, and "
          "the rate one master gets):")
    for label, figures in handshakes.items():
        if "failure" in figures:
            print(f"    {label:<12} failed: {figures['failure']}")
            continue
        capacity = 1e3 / figures["cpu_ms"] if figures["cpu_ms"] else None
        print(f"    {label:<12} {figures['cpu_ms']:.2f} ms server CPU "
              f"(about {capacity:.0f}/s per core), {figures['rate']:.0f}/s with one master")
    print()


def judge(goals, results, peak_rss, problem=None):
    """Adds the TLS goals to `goals` (run_bench.Goals)."""
    for clients in (1, 32):
        text = (f"kelvro MODBUS/TCP Security CPU time per request <= {CPU_FACTOR_GOAL:g}x "
                f"plain MODBUS/TCP's at C={clients}")
        secure, plain = _figure(results, TLS_LABEL, clients), _figure(results, PLAIN_LABEL,
                                                                      clients)
        if secure is None or not plain:
            goals.check(text, None, problem or "not measured")
            continue
        goals.check(text, secure <= plain * CPU_FACTOR_GOAL,
                    f"{secure:.2f} us vs {plain:.2f} us (x{secure / plain:.3f})")
    text = "kelvro MODBUS/TCP Security peak resident memory with 32 TLS connections < 16 MiB"
    if peak_rss is None:
        goals.check(text, None, problem or "not measured")
    else:
        goals.check(text, peak_rss < RSS_GOAL_KIB, f"{peak_rss} KiB")


def main():
    parser = argparse.ArgumentParser(description="Handshake cost of kelvro -m tls per key.")
    parser.add_argument("--build-dir", default=str(REPO / "build-bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    build = pathlib.Path(args.build_dir)
    files = TlsFiles()
    try:
        handshakes = measure_handshakes(build / "kelvro", build / "bench" / "kelvro_loadgen",
                                        files, args.rounds, args.seconds)
    finally:
        files.cleanup()
    print_handshakes(handshakes)
    return 1 if any("failure" in figures for figures in handshakes.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
