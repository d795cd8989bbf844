"""Runs the kelvro binary for a test: free ports, output collected in the background,
waits on conditions instead of sleeping, and always stops what it started."""
import os
import socket
import struct
import subprocess
import threading
import time

LISTENING = "Listening to network (Ctrl-C to stop)\n"
SHUTDOWN = "Shutting down server.\n"


def crc16(data):
    """CRC-16/MODBUS, computed bit by bit independently of the simulator's tables."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(hex_text):
    """An RTU frame from the hex of address and PDU: the CRC goes on low byte first."""
    frame = bytes.fromhex(hex_text)
    return frame + struct.pack("<H", crc16(frame))


# The expected frames of the tests are built with rtu(); pin it to a well-known frame so that
# a byte order mistake cannot hide in the helper and the simulator alike.
assert rtu("01 03 0000 0001") == bytes.fromhex("01 03 0000 0001 840a")


def mbap(tid, unit, pdu, protocol=0, length=None):
    """A MODBUS/TCP or UDP ADU; the length field is right unless given."""
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1 if length is None else length,
                       unit) + pdu


def log(slave, access):
    """The line the simulator prints for one data access."""
    return f"\rSlave {slave:3d}: {access}\n"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def is_closed_by_peer(sock, timeout=5.0):
    """True when the peer closes (or resets) the connection within the time-out."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
