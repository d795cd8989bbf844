"""MODBUS UDP (-m udp) end to end: the built simulator against raw datagrams and pymodbus."""
import json
import signal
import socket
import struct
import time

import pytest

from simulator import LOCALHOST, Simulator, free_port, mbap

# How long a dropped datagram is given to produce a reply that must not come.
NO_REPLY_WAIT = 0.3


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    return s


@pytest.fixture
def udp_sim(start_simulator):
    def start(*args):
        port = free_port(socket.SOCK_DGRAM)
        sim = start_simulator("-m", "udp", "-p", str(port), "-o", "1", *args)
        sim.address = (LOCALHOST, port)
        return sim
    return start


def transact(sock, sim, datagram):
    sock.sendto(datagram, sim.address)
    reply, sender = sock.recvfrom(1024)
    assert sender == sim.address
    return reply


def registers(count, first=0):
    return b"".join(struct.pack(">H", (first + i) & 0xFFFF) for i in range(count))


# (client, transaction id, unit id, request PDU, reply PDU, log line or None), in order.
# Two clients take turns, so each reply must go back to the socket that asked.
EXCHANGES = [
    (0, 0x0001, 1, bytes.fromhex("10 0010 0002 04 1234 abcd"), bytes.fromhex("10 0010 0002"),
     "\rSlave   1: writeHoldingRegisters from 17, 2 references\n"),
    (1, 0xfffe, 1, bytes.fromhex("03 0010 0002"), bytes.fromhex("03 04 1234 abcd"),
     "\rSlave   1: readHoldingRegisters from 17, 2 references\n"),
    (0, 0x0000, 1, bytes.fromhex("04 0011 0001"), bytes.fromhex("04 02 abcd"),
     "\rSlave   1: readInputRegisters from 18, 1 references\n"),
    # Address 0 is an ordinary unit on UDP, with a table of its own.
    (1, 0x8000, 0, bytes.fromhex("03 0010 0001"), bytes.fromhex("03 02 0000"),
     "\rSlave   0: readHoldingRegisters from 17, 1 references\n"),
    (0, 0x0102, 255, bytes.fromhex("05 0000 ff00"), bytes.fromhex("05 0000 ff00"),
     "\rSlave 255: writeCoils from 1, 1 references\n"),
    (1, 0x0103, 255, bytes.fromhex("02 0000 0003"), bytes.fromhex("02 01 01"),
     "\rSlave 255: readInputDiscretes from 1, 3 references\n"),
    # Largest requests and replies: 259-byte datagrams.
    (0, 0x0200, 9, bytes.fromhex("10 0000 007b f6") + registers(123, 1),
     bytes.fromhex("10 0000 007b"), "\rSlave   9: writeHoldingRegisters from 1, 123 references\n"),
    (1, 0x0201, 9, bytes.fromhex("03 0000 007d"), bytes.fromhex("03 fa") + registers(123, 1)
     + bytes(4), "\rSlave   9: readHoldingRegisters from 1, 125 references\n"),
    # Past the last register: logged like any access, then refused.
    (0, 0x0300, 1, bytes.fromhex("03 ffff 0002"), bytes.fromhex("83 02"),
     "\rSlave   1: readHoldingRegisters from 65536, 2 references\n"),
    (1, 0x0301, 1, bytes.fromhex("41"), bytes.fromhex("c1 01"), None),
]


def test_each_datagram_gets_its_reply(udp_sim):
    sim = udp_sim()
    clients = [udp_socket(), udp_socket()]
    try:
        for client, tid, unit, request, reply, log in EXCHANGES:
            got = transact(clients[client], sim, mbap(tid, unit, request))
            assert got.hex() == mbap(tid, unit, reply).hex()
            if log:
                sim.wait_for(log)
    finally:
        for c in clients:
            c.close()
    assert "\nvalidateMasterIpAddr: accepting connection from 127.0.0.1\n" in sim.stdout


READ = bytes.fromhex("03 0000 0001")


# (simulator arguments, dropped datagram, validator lines it causes)
@pytest.mark.parametrize("args, datagram, validated", [
    ((), struct.pack(">HHH", 1, 0, 0), 0),
    ((), mbap(1, 1, READ)[:10], 0),
    ((), mbap(1, 1, READ) + b"\x00", 0),
    ((), mbap(1, 1, READ, protocol=1), 0),
    ((), struct.pack(">HHHB", 1, 0, 255, 1) + bytes(254), 0),
    # The header is sound, so the sender is validated before the unit is looked up.
    (("-a", "17"), mbap(1, 1, READ), 1),
], ids=["header-only", "length-says-more", "length-says-less", "protocol-1", "oversized",
        "unit-without-table"])
def test_dropped_datagram_gets_no_reply(udp_sim, args, datagram, validated):
    sim = udp_sim(*args)
    unit = 17 if args else 1
    with udp_socket() as s:
        s.sendto(datagram, sim.address)
        s.settimeout(NO_REPLY_WAIT)
        with pytest.raises(socket.timeout):
            s.recvfrom(1024)
        s.settimeout(5)
        assert transact(s, sim, mbap(2, unit, READ)) == mbap(2, unit, bytes.fromhex("03 02 0000"))
    sim.wait_for(f"\rSlave {unit:3d}: readHoldingRegisters from 1, 1 references\n")
    assert sim.stdout.count("\rSlave") == 1
    assert sim.stdout.count("validateMasterIpAddr") == validated + 1


def test_port_in_use_fails_start_up(kelvro_bin):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("0.0.0.0", 0))
        port = holder.getsockname()[1]
        sim = Simulator(kelvro_bin, ["-m", "udp", "-p", str(port)])
        assert sim.wait_exit() == 1
    assert sim.stderr == "TCP Port alread bound!\n"
    assert sim.stdout.endswith(
        f"IP configuration: port = {port}, connection t/o = 60.00s\n\nShutting down server.\n")
    assert "Server started up successfully." not in sim.stdout


def test_pymodbus_udp_client_reads_and_writes(udp_sim):
    from pymodbus.client import ModbusUdpClient
    sim = udp_sim()
    client = ModbusUdpClient(sim.address[0], port=sim.address[1], timeout=5)
    assert client.connect()
    try:
        assert not client.write_registers(100, [1, 2, 65535], slave=5).isError()
        assert client.read_holding_registers(100, 3, slave=5).registers == [1, 2, 65535]
        assert not client.write_register(102, 7, slave=5).isError()
        assert client.read_input_registers(101, 2, slave=5).registers == [2, 7]
        assert not client.write_coils(20, [True, False, True], slave=5).isError()
        assert not client.write_coil(21, True, slave=5).isError()
        assert client.read_coils(20, 3, slave=5).bits[:3] == [True, True, True]
        assert client.read_discrete_inputs(19, 2, slave=5).bits[:2] == [False, True]
        assert client.read_holding_registers(100, 1, slave=6).registers == [0]
        assert client.read_coils(65535, 2, slave=5).isError()
    finally:
        client.close()
    sim.wait_for("\rSlave   6: readHoldingRegisters from 101, 1 references\n")


# Sent at once from one socket: far more than the default receive buffer (one maximum-size
# ADU) holds while the simulator serves the first of them.
BURST = 64
# The quiet that ends the collecting of a burst's replies.
BURST_QUIET = 0.5


def send_burst(sim):
    """Sends BURST requests at once and returns the transaction ids answered."""
    answered = set()
    with udp_socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        for tid in range(BURST):
            s.sendto(mbap(tid, 1, READ), sim.address)
        s.settimeout(BURST_QUIET)
        try:
            while len(answered) < BURST:
                reply, _ = s.recvfrom(1024)
                answered.add(struct.unpack(">H", reply[:2])[0])
        except socket.timeout:
            pass
        s.settimeout(5)
        # The loss is learned with the next datagram that arrives.
        assert transact(s, sim, mbap(BURST, 1, READ)) == mbap(BURST, 1, bytes.fromhex("03 02 0000"))
    return answered


def trace_events(path, event, timeout=5.0):
    """The events named `event` in the JSON trace at path, waiting until there is one."""
    deadline = time.monotonic() + timeout
    while True:
        found = [e for e in map(json.loads, path.read_text().splitlines()) if e["event"] == event]
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.01)


def test_burst_beyond_the_receive_buffer_is_traced_as_lost(udp_sim, tmp_path):
    trace = tmp_path / "trace.jsonl"
    sim = udp_sim(f"--trace={trace}", "--trace-format=json")
    answered = send_burst(sim)
    assert 0 < len(answered) < BURST
    # The counters come after every DROP line of the burst.
    sim.proc.send_signal(signal.SIGUSR1)
    (counters,) = trace_events(trace, "COUNTERS")
    drops = trace_events(trace, "DROP")
    assert drops and all(d["reason"] == "receive_buffer_overflow" for d in drops), drops
    lost = sum(d["lost"] for d in drops)
    assert 1 <= lost <= BURST - len(answered)
    assert all("peer" not in d for d in drops)
    assert counters["drops"] == {"receive_buffer_overflow": lost}


def test_larger_receive_buffer_takes_the_whole_burst(udp_sim, tmp_path):
    trace = tmp_path / "trace.jsonl"
    sim = udp_sim("--udp-buffer", "1048576", f"--trace={trace}", "--trace-format=json")
    assert "\nUDP receive buffer: 1048576 bytes\n" in sim.stdout
    assert send_burst(sim) == set(range(BURST))
    trace_events(trace, "TX")
    assert trace_events(trace, "DROP", timeout=0) == []
