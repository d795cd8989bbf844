"""Modbus RTU frames over TCP (-m enc) end to end: the built simulator against raw sockets,
pymodbus with its RTU framer, and mbpoll through a pty-to-TCP bridge."""
import os
import shutil
import subprocess
import time

import pytest

from simulator import (LOCALHOST, Simulator, connect, free_port, is_closed_by_peer, recv_exact,
                       rtu)


def transact(sock, request, reply):
    sock.sendall(request)
    got = recv_exact(sock, len(reply))
    assert got == reply, f"request {request.hex()}: got {got.hex()}"


@pytest.fixture
def enc_sim(start_simulator):
    def start(*args):
        port = free_port()
        sim = start_simulator("-m", "enc", "-p", str(port), "-o", "1", *args)
        sim.port = port
        return sim
    return start


# (request frame, reply frame, log line or None), sent in order on one connection.
EXCHANGES = [
    (bytes.fromhex("01 03 0000 0001 840a"), bytes.fromhex("01 03 02 0000 b844"),
     "\rSlave   1: readHoldingRegisters from 1, 1 references\n"),
    (rtu("01 10 0010 0002 04 1234 abcd"), rtu("01 10 0010 0002"),
     "\rSlave   1: writeHoldingRegisters from 17, 2 references\n"),
    (rtu("01 03 0010 0002"), rtu("01 03 04 1234 abcd"),
     "\rSlave   1: readHoldingRegisters from 17, 2 references\n"),
    (rtu("01 04 0011 0001"), rtu("01 04 02 abcd"),
     "\rSlave   1: readInputRegisters from 18, 1 references\n"),
    (rtu("01 06 ffff 7fff"), rtu("01 06 ffff 7fff"),
     "\rSlave   1: writeHoldingRegisters from 65536, 1 references\n"),
    # Mask write: (0x1234 AND 0x00f2) OR (0x0025 AND NOT 0x00f2) = 0x0035.
    (rtu("01 16 0010 00f2 0025"), rtu("01 16 0010 00f2 0025"), None),
    (rtu("01 17 0010 0001 0020 0001 02 5555"), rtu("01 17 02 0035"),
     "\rSlave   1: writeHoldingRegisters from 33, 1 references\n"),
    (rtu("01 0f 0007 000a 02 ff 01"), rtu("01 0f 0007 000a"),
     "\rSlave   1: writeCoils from 8, 10 references\n"),
    (rtu("01 01 0006 000c"), rtu("01 01 02 fe 03"),
     "\rSlave   1: readCoils from 7, 12 references\n"),
    (rtu("01 05 0007 0000"), rtu("01 05 0007 0000"),
     "\rSlave   1: writeCoils from 8, 1 references\n"),
    # Discrete inputs share the coils' memory: coil 8 is now off, coil 9 still on.
    (rtu("01 02 0007 0002"), rtu("01 02 01 02"),
     "\rSlave   1: readInputDiscretes from 8, 2 references\n"),
    # Four-byte frames.
    (rtu("01 07"), rtu("01 07 55"), "\rSlave   1: readExceptionStatus\n"),
    (rtu("01 11"), rtu("01 11 08 " + b"Vantrel".hex() + " ff"),
     "\rSlave   1: reportRunIndicatorStatus\n"),
    # Diagnostics echo: a function whose frame length is not predicted.
    (rtu("01 08 0000 a55a"), rtu("01 08 0000 a55a"), None),
    # Address 0 is an ordinary slave on TCP, not a broadcast: it is answered.
    (rtu("00 03 0010 0001"), rtu("00 03 02 0000"),
     "\rSlave   0: readHoldingRegisters from 17, 1 references\n"),
    (rtu("ff 03 0000 0000"), rtu("ff 83 02"), None),
    (rtu("01 41"), rtu("01 c1 01"), None),
]


def test_request_frames_get_exact_reply_frames(enc_sim):
    sim = enc_sim()
    with connect(sim.port) as s:
        for request, reply, log in EXCHANGES:
            transact(s, request, reply)
            if log:
                sim.wait_for(log)
        assert not is_closed_by_peer(s, timeout=0.2)
    assert "\nvalidateMasterIpAddr: accepting connection from 127.0.0.1\n" in sim.stdout


@pytest.mark.parametrize("args, frame", [
    ((), rtu("01 03 0000 0001")[:-1] + b"\x00"),
    (("-a", "17"), rtu("01 03 0000 0001")),
    # Too short for any frame, with a function code whose length is not predicted.
    ((), bytes.fromhex("01 11 c0")),
    # A byte count that makes the frame longer than 256 bytes.
    ((), bytes.fromhex("01 10 0000 007d fa") + bytes(20)),
], ids=["wrong-crc", "unmapped-address", "three-bytes", "oversized"])
def test_refused_frame_closes_the_connection_without_reply(enc_sim, args, frame):
    sim = enc_sim(*args)
    address = "11" if args else "01"
    with connect(sim.port) as s:
        s.sendall(frame)
        assert is_closed_by_peer(s)
    # Nothing was served, and the simulator goes on with the next connection.
    with connect(sim.port) as s:
        transact(s, rtu(address + " 03 0000 0001"), rtu(address + " 03 02 0000"))
    sim.wait_for("readHoldingRegisters")
    assert sim.stdout.count("\rSlave") == 1


WRITE = rtu("05 10 0020 0003 06 0001 0002 0003")


@pytest.mark.parametrize("split", [1, 2, 6, 7, len(WRITE) - 1])
def test_frame_split_over_two_segments_is_served(enc_sim, split):
    sim = enc_sim()
    with connect(sim.port) as s:
        s.sendall(WRITE[:split])
        time.sleep(0.05)
        s.sendall(WRITE[split:])
        assert recv_exact(s, 8) == rtu("05 10 0020 0003")
    sim.wait_for("\rSlave   5: writeHoldingRegisters from 33, 3 references\n")


def test_frames_in_one_segment_are_served_in_order(enc_sim):
    sim = enc_sim()
    exchanges = [
        (rtu("05 10 0020 0002 04 0102 0304"), rtu("05 10 0020 0002")),
        (rtu("05 03 0020 0002"), rtu("05 03 04 0102 0304")),
        (rtu("05 07"), rtu("05 07 55")),
        (rtu("05 06 0020 beef"), rtu("05 06 0020 beef")),
        (rtu("05 04 0020 0001"), rtu("05 04 02 beef")),
        # Unpredicted length last: it is whatever is left of the segment.
        (rtu("05 11"), rtu("05 11 08 " + b"Vantrel".hex() + " ff")),
    ]
    replies = b"".join(reply for _, reply in exchanges)
    with connect(sim.port) as s:
        s.sendall(b"".join(request for request, _ in exchanges))
        assert recv_exact(s, len(replies)).hex() == replies.hex()
    sim.wait_for("\rSlave   5: reportRunIndicatorStatus\n")
    accesses = [part.split("\n")[0] for part in sim.stdout.split("\r")[1:]]
    assert accesses == [
        "Slave   5: writeHoldingRegisters from 33, 2 references",
        "Slave   5: readHoldingRegisters from 33, 2 references",
        "Slave   5: readExceptionStatus",
        "Slave   5: writeHoldingRegisters from 33, 1 references",
        "Slave   5: readInputRegisters from 33, 1 references",
        "Slave   5: reportRunIndicatorStatus",
    ]


def test_default_port_is_502(kelvro_bin):
    sim = Simulator(kelvro_bin, ["-m", "enc", "-o", "1"])
    try:
        deadline = time.monotonic() + 10
        while "Server started up successfully." not in sim.stdout:
            if sim.proc.poll() is not None:
                sim.wait_exit()
                pytest.skip(f"port 502 not usable here: {sim.stderr.strip()}")
            assert time.monotonic() < deadline, sim.stdout
            time.sleep(0.05)
        assert "IP configuration: port = 502, connection t/o = 60.00s\n" in sim.stdout
        with connect(502) as s:
            transact(s, rtu("01 07"), rtu("01 07 55"))
    finally:
        sim.stop()


def test_pymodbus_rtu_framer_reads_and_writes(enc_sim):
    from pymodbus.client import ModbusTcpClient
    from pymodbus.framer.rtu_framer import ModbusRtuFramer
    sim = enc_sim()
    client = ModbusTcpClient(LOCALHOST, port=sim.port, framer=ModbusRtuFramer, timeout=5)
    assert client.connect()
    try:
        assert not client.write_registers(100, [1, 2, 65535], slave=7).isError()
        assert client.read_holding_registers(100, 3, slave=7).registers == [1, 2, 65535]
        assert not client.write_register(101, 4660, slave=7).isError()
        assert client.read_input_registers(100, 2, slave=7).registers == [1, 4660]
        assert not client.write_coils(20, [True, False, True], slave=7).isError()
        assert not client.write_coil(21, True, slave=7).isError()
        assert client.read_coils(20, 3, slave=7).bits[:3] == [True, True, True]
        assert client.read_discrete_inputs(19, 2, slave=7).bits[:2] == [False, True]
        assert client.read_holding_registers(100, 1, slave=8).registers == [0]
        assert client.read_holding_registers(65535, 2, slave=7).isError()
    finally:
        client.close()
    sim.wait_for("\rSlave   8: readHoldingRegisters from 101, 1 references\n")


@pytest.mark.skipif(not (shutil.which("socat") and shutil.which("mbpoll")),
                    reason="needs socat and mbpoll")
def test_mbpoll_through_a_pty_bridge(enc_sim, tmp_path):
    # A serial master reaches the simulator through a pty that socat forwards to TCP, as a
    # serial-to-Ethernet converter would.
    sim = enc_sim()
    tty = str(tmp_path / "tty")
    bridge = subprocess.Popen(["socat", f"pty,link={tty},raw,echo=0",
                               f"tcp:{LOCALHOST}:{sim.port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 5
        while not os.path.exists(tty):
            assert time.monotonic() < deadline, "socat made no pty"
            time.sleep(0.02)

        def mbpoll(*args):
            done = subprocess.run(["mbpoll", "-m", "rtu", "-a", "3", "-r", "10", "-1",
                                   "-o", "2", *args], capture_output=True, text=True,
                                  timeout=20)
            assert done.returncode == 0, done.stdout + done.stderr
            return done.stdout

        assert "Written 2 references." in mbpoll(tty, "11", "22")
        assert "[10]: \t11\n[11]: \t22\n" in mbpoll("-c", "2", tty)
    finally:
        bridge.kill()
        bridge.wait()
    sim.wait_for("\rSlave   3: readHoldingRegisters from 10, 2 references\n")
