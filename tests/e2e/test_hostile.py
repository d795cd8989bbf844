"""The simulator under hostile conditions: closed standard descriptors, a second simulator
on the same port, descriptors running out, descriptors beyond select()'s reach and a master
that pipelines large requests. (An idle time-out shorter than the master time-out is held
by the TCP unit tests.)"""
import os
import pathlib
import resource
import socket
import struct
import subprocess
import time

import pytest

from simulator import (LISTENING, Simulator, connect, descriptors_taken_below, free_port,
                       is_closed_by_peer, mbap, recv_exact)

READ_TWO = bytes.fromhex("03 0000 0002")
READ_TWO_REPLY = mbap(7, 1, bytes.fromhex("03 04 0000 0000"))


def wait_connectable(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.poll() is None, f"simulator exited with {proc.returncode}"
        try:
            return connect(port, timeout=2.0)
        except OSError:
            time.sleep(0.05)
    raise AssertionError("simulator never listened")


def cpu_ticks(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


@pytest.mark.parametrize("closed", ["stdout", "stdin and stdout"])
def test_closed_standard_descriptors_never_carry_a_socket(kelvro_bin, closed):
    port = free_port()
    redirect = ">&-" if closed == "stdout" else "<&- >&-"
    proc = subprocess.Popen(["/bin/sh", "-c", f'exec "$0" -p {port} {redirect}', kelvro_bin],
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        sock = wait_connectable(port, proc)
        sock.sendall(mbap(7, 1, READ_TWO))
        assert recv_exact(sock, len(READ_TWO_REPLY)) == READ_TWO_REPLY
        # Nothing but the reply: no log line, no dots in the master's stream.
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(1)
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()


def test_second_udp_simulator_on_the_same_port_is_refused(start_simulator, kelvro_bin):
    port = free_port(socket.SOCK_DGRAM)
    first = start_simulator("-m", "udp", "-p", str(port))
    second = Simulator(kelvro_bin, ["-m", "udp", "-p", str(port)])
    assert second.wait_exit() == 1
    assert second.stderr == "TCP Port alread bound!\n"
    assert "Server started up successfully." not in second.stdout
    assert first.proc.poll() is None


def test_out_of_descriptors_does_not_spin_and_recovers(kelvro_bin):
    port = free_port()
    # 0-2, the listening socket and three connections: a fourth master finds no
    # descriptor. The first request is served while two descriptors are still free: the
    # sanitizer build checks the type behind a virtual call once, probing memory through a
    # pipe, which it could not open later.
    limit = 7

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    sim = Simulator(kelvro_bin, ["-p", str(port)], preexec_fn=low_limit)
    try:
        sim.wait_for(LISTENING)
        served = []
        for _ in range(3):
            served.append(connect(port))
            served[-1].sendall(mbap(7, 1, READ_TWO))
            assert recv_exact(served[-1], len(READ_TWO_REPLY)) == READ_TWO_REPLY
        waiting = [connect(port) for _ in range(2)]  # held in the backlog
        time.sleep(0.2)
        ticks, dots = cpu_ticks(sim.proc.pid), sim.stdout.count(".")
        time.sleep(1.0)
        # A spinning cycle burns the whole second and prints dots by the thousand.
        assert cpu_ticks(sim.proc.pid) - ticks < os.sysconf("SC_CLK_TCK") // 4
        assert sim.stdout.count(".") - dots < 20
        # A descriptor comes free: a waiting master is accepted and served.
        served[0].close()
        waiting[0].sendall(mbap(7, 1, READ_TWO))
        waiting[0].settimeout(5.0)
        assert recv_exact(waiting[0], len(READ_TWO_REPLY)) == READ_TWO_REPLY
        assert sim.proc.poll() is None
    finally:
        sim.stop()


def test_connection_beyond_select_reach_is_refused_and_others_are_served(kelvro_bin):
    # The listening socket and one connection fit below 1024, the next lands on 1024.
    fill_low_descriptors = descriptors_taken_below(1022)
    if fill_low_descriptors is None:
        pytest.skip("descriptor limit too low to reach FD_SETSIZE")
    port = free_port()
    sim = Simulator(kelvro_bin, ["-p", str(port)], close_fds=False,
                    preexec_fn=fill_low_descriptors)
    try:
        sim.wait_for(LISTENING)
        served = connect(port)
        served.sendall(mbap(7, 1, READ_TWO))
        assert recv_exact(served, len(READ_TWO_REPLY)) == READ_TWO_REPLY
        beyond = connect(port)
        assert is_closed_by_peer(beyond)
        served.sendall(mbap(7, 1, READ_TWO))
        assert recv_exact(served, len(READ_TWO_REPLY)) == READ_TWO_REPLY
        assert sim.proc.poll() is None
    finally:
        sim.stop()


def test_pipelined_large_writes_are_served_without_stalling(start_simulator):
    port = free_port()
    start_simulator("-p", str(port))
    count = 1000
    values = struct.pack(">123H", *range(123))
    pdu = struct.pack(">BHHB", 16, 0, 123, 246) + values
    burst = b"".join(mbap(tid, 1, pdu) for tid in range(count))
    reply = bytes.fromhex("10 0000 007B")
    sock = connect(port, timeout=10.0)
    started = time.monotonic()
    sock.sendall(burst)
    replies = recv_exact(sock, count * (7 + len(reply)))
    elapsed = time.monotonic() - started
    assert replies == b"".join(mbap(tid, 1, reply) for tid in range(count))
    # Stalled on TCP's persist timer this takes several seconds; served it takes a fraction.
    assert elapsed < 2.5, f"{count} pipelined writes took {elapsed:.1f} s"
