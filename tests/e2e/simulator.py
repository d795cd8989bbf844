"""Runs the kelvro binary for a test: free ports, output collected in the background,
waits on conditions instead of sleeping, and always stops what it started."""
import os
import pathlib
import socket
import struct
import subprocess
import sys
import threading
import time

# The frame helpers live in tests/support, shared with memcheck, the fuzz seeds and the
# benchmarks; the test modules take them from here.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from modbus_frames import (  # noqa: E402,F401  (re-exported for the test modules)
    LOCALHOST, ascii_frame, connect, crc16, free_port, lrc, mbap, recv_exact, rtu)

LISTENING = "Listening to network (Ctrl-C to stop)\n"
SHUTDOWN = "Shutting down server.\n"


def log(slave, access):
    """The line the simulator prints for one data access."""
    return f"\rSlave {slave:3d}: {access}\n"


class Simulator:
    def __init__(self, binary, args, **popen_args):
        env = dict(os.environ)
        env.pop("POSIXLY_CORRECT", None)
        self.proc = subprocess.Popen(
            [binary, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, **popen_args)
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream, sink):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                sink.extend(chunk)
                self._cond.notify_all()

    @property
    def stdout(self):
        with self._cond:
            return self._out.decode(errors="replace")

    @property
    def stderr(self):
        with self._cond:
            return self._err.decode(errors="replace")

    def wait_for(self, text, timeout=10.0, stream="stdout"):
        """Waits until `text` has appeared in the output; returns the output so far."""
        sink = self._out if stream == "stdout" else self._err
        deadline = time.monotonic() + timeout
        with self._cond:
            while text.encode() not in sink:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(
                        t.is_alive() for t in self._readers)):
                    raise AssertionError(
                        f"{text!r} not seen; stdout={bytes(self._out)!r} stderr={bytes(self._err)!r}")
                self._cond.wait(min(left, 0.1))
            return sink.decode(errors="replace")

    def wait_exit(self, timeout=10.0):
        status = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait_exit()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def is_closed_by_peer(sock, timeout=5.0):
    """True when the peer closes (or resets) the connection within the time-out."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def descriptors_taken_below(first_free):
    """A preexec_fn that fills the child's descriptors 3 .. first_free - 1 with /dev/null
    (and raises its limit), so that the simulator's next ones are first_free and up. None
    when the hard limit is too low for it."""
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < first_free + 64:
        return None

    def fill():
        limit = first_free + 1024 if hard == resource.RLIM_INFINITY else min(hard, first_free + 1024)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
        null = os.open(os.devnull, os.O_RDONLY)
        os.set_inheritable(null, True)  # else its slot would come free at the exec
        for fd in range(3, first_free):
            if fd != null:
                os.dup2(null, fd)
        if null >= first_free:
            os.close(null)
    return fill


def start_ip(start_simulator, mode, *args):
    """A simulator on an IP transport at a free port (sim.port), with a 1 s master
    activity time-out; start_simulator is the conftest fixture."""
    kind = socket.SOCK_DGRAM if mode == "udp" else socket.SOCK_STREAM
    port = free_port(kind)
    sim = start_simulator("-m", mode, "-p", str(port), "-o", "1", *args)
    sim.port = port
    return sim


# RTU frame lengths of the replies that echo their request instead of counting bytes:
# write single coil and register, write multiple coils and registers, mask write.
ECHOED_LENGTHS = {0x05: 8, 0x06: 8, 0x0F: 8, 0x10: 8, 0x16: 10}


class IpMaster:
    """One request at a time in the framing of the transport; None when no reply came
    (a closed connection, or silence on UDP)."""

    def __init__(self, mode, port):
        self.mode, self.port, self.tid = mode, port, 0
        if mode == "udp":
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.settimeout(0.5)
        else:
            self.sock = connect(port)
            self.sock.settimeout(5)

    def request(self, unit, pdu):
        self.tid += 1
        if self.mode == "enc":
            self.sock.sendall(rtu(bytes([unit]) + pdu))
            reply = recv_exact(self.sock, 5)
            if len(reply) < 5:
                return None
            if reply[1] in ECHOED_LENGTHS:
                reply += recv_exact(self.sock, ECHOED_LENGTHS[reply[1]] - 5)
            elif not reply[1] & 0x80:
                reply += recv_exact(self.sock, reply[2])
            assert reply == rtu(reply[:-2])
            return reply[1:-2]
        adu = mbap(self.tid, unit, pdu)
        if self.mode == "udp":
            self.sock.sendto(adu, (LOCALHOST, self.port))
            try:
                reply = self.sock.recv(300)
            except socket.timeout:
                return None
        else:
            self.sock.sendall(adu)
            reply = recv_exact(self.sock, 7)
            if len(reply) < 7:
                return None
            reply += recv_exact(self.sock, struct.unpack(">H", reply[4:6])[0] - 1)
        assert struct.unpack(">HHHB", reply[:7]) == (self.tid, 0, len(reply) - 6, unit)
        return reply[7:]

    def close(self):
        self.sock.close()
