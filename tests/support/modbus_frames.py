"""Frame helpers shared by the end-to-end tests, memcheck, the soak and the benchmarks:
CRC-16 and LRC computed independently of the simulator's own code, RTU, ASCII and MBAP
frames, free loopback ports and TCP connections. Standard library only.

Scripts outside tests/e2e reach it with
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[N] / "tests" / "support"))
"""
import socket
import struct

LOCALHOST = "127.0.0.1"


def crc16(data):
    """CRC-16/MODBUS, bit by bit (no tables shared with the program under test)."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(frame):
    """An RTU frame: address and PDU (bytes, or their hex text) with the CRC appended,
    low byte first."""
    if isinstance(frame, str):
        frame = bytes.fromhex(frame)
    return bytes(frame) + struct.pack("<H", crc16(frame))


# Pinned to a well-known frame, so that a byte order mistake cannot hide in this helper and
# in the program alike.
assert rtu("01 03 0000 0001") == bytes.fromhex("01 03 0000 0001 840a")


def lrc(data):
    """Modbus ASCII LRC: the two's complement of the byte sum."""
    return (-sum(data)) & 0xFF


def ascii_frame(frame, check=None):
    """A Modbus ASCII frame ':' hex CR LF from address and PDU (bytes or hex text); `check`
    replaces the LRC (to damage it)."""
    if isinstance(frame, str):
        frame = bytes.fromhex(frame)
    value = lrc(frame) if check is None else check
    return b":" + bytes(frame).hex().upper().encode() + b"%02X" % value + b"\r\n"


def mbap(tid, unit, pdu, protocol=0, length=None):
    """A MODBUS/TCP or UDP ADU; the length field is right unless given."""
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1 if length is None else length,
                       unit) + bytes(pdu)


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port that nothing uses right now for `kind` (SOCK_STREAM/SOCK_DGRAM)."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind((LOCALHOST, 0))
        return probe.getsockname()[1]


def connect(port, timeout=5.0):
    """A TCP connection to the loopback port with Nagle off, as masters use."""
    sock = socket.create_connection((LOCALHOST, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def recv_exact(sock, count):
    """Up to `count` bytes; fewer only when the peer closed. Raises socket.timeout."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data
