"""MODBUS/TCP end to end: the built simulator against raw sockets and pymodbus."""
import socket
import struct

import pytest

from simulator import (LOCALHOST, Simulator, connect, descriptors_taken_below, free_port,
                       is_closed_by_peer, mbap, recv_exact)


def transact(sock, tid, unit, pdu):
    sock.sendall(mbap(tid, unit, pdu))
    header = recv_exact(sock, 7)
    assert len(header) == 7, "connection closed instead of a reply"
    rtid, proto, length, runit = struct.unpack(">HHHB", header)
    assert (rtid, proto, runit) == (tid, 0, unit)
    return recv_exact(sock, length - 1)


@pytest.fixture
def tcp_sim(start_simulator):
    def start(*args):
        port = free_port()
        sim = start_simulator("-p", str(port), "-o", "1", *args)
        sim.port = port
        return sim
    return start


# (request PDU, expected reply PDU, expected log line or None), sent in order to unit 1.
EXCHANGES = [
    (bytes.fromhex("10 0010 0002 04 1234 abcd"), bytes.fromhex("10 0010 0002"),
     "\rSlave   1: writeHoldingRegisters from 17, 2 references\n"),
    (bytes.fromhex("03 0010 0002"), bytes.fromhex("03 04 1234 abcd"),
     "\rSlave   1: readHoldingRegisters from 17, 2 references\n"),
    # Input registers share the holding registers' memory.
    (bytes.fromhex("04 0011 0001"), bytes.fromhex("04 02 abcd"),
     "\rSlave   1: readInputRegisters from 18, 1 references\n"),
    (bytes.fromhex("06 ffff 7fff"), bytes.fromhex("06 ffff 7fff"),
     "\rSlave   1: writeHoldingRegisters from 65536, 1 references\n"),
    (bytes.fromhex("0f 0007 000a 02 ff 01"), bytes.fromhex("0f 0007 000a"),
     "\rSlave   1: writeCoils from 8, 10 references\n"),
    (bytes.fromhex("01 0006 000c"), bytes.fromhex("01 02 fe 03"),
     "\rSlave   1: readCoils from 7, 12 references\n"),
    # Discrete inputs share the coils' memory.
    (bytes.fromhex("02 0007 0001"), bytes.fromhex("02 01 01"),
     "\rSlave   1: readInputDiscretes from 8, 1 references\n"),
    (bytes.fromhex("05 0007 0000"), bytes.fromhex("05 0007 0000"),
     "\rSlave   1: writeCoils from 8, 1 references\n"),
    # Quantity 0 and a range past the last register are both illegal addresses.
    (bytes.fromhex("03 0000 0000"), bytes.fromhex("83 02"), None),
    (bytes.fromhex("03 ffff 0002"), bytes.fromhex("83 02"), None),
    (bytes.fromhex("41"), bytes.fromhex("c1 01"), None),
]


def test_data_access_replies_and_log_lines(tcp_sim):
    sim = tcp_sim()
    assert "Server started up successfully.\n" in sim.stdout
    with connect(sim.port) as s:
        for tid, (request, reply, log) in enumerate(EXCHANGES, start=1):
            assert transact(s, tid, 1, request) == reply, request.hex()
            if log:
                sim.wait_for(log)
    out = sim.wait_for(".")
    assert "\nvalidateMasterIpAddr: accepting connection from 127.0.0.1\n" in out


def test_idle_cycles_print_dots(tcp_sim):
    sim = tcp_sim()
    out = sim.wait_for("Listening to network (Ctrl-C to stop)\n..", timeout=5)
    assert out.index("Server started up successfully.") < out.index("Listening")


def test_single_unit_is_served_and_others_close_the_connection(tcp_sim):
    sim = tcp_sim("-a", "17")
    with connect(sim.port) as s:
        assert transact(s, 7, 17, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 0000")
        s.sendall(mbap(8, 1, bytes.fromhex("03 0000 0001")))
        assert is_closed_by_peer(s)
    sim.wait_for("\rSlave  17: readHoldingRegisters from 1, 1 references\n")
    assert "Slave   1" not in sim.stdout


@pytest.mark.parametrize("header", [
    mbap(1, 1, bytes.fromhex("03 0000 0001"), protocol=1),
    mbap(1, 1, b"", length=0),
    mbap(1, 1, bytes(254), length=255),
], ids=["protocol-1", "length-0", "length-255"])
def test_invalid_header_closes_the_connection(tcp_sim, header):
    sim = tcp_sim()
    with connect(sim.port) as s:
        s.sendall(header)
        assert is_closed_by_peer(s)
    # The simulator goes on serving.
    with connect(sim.port) as s:
        assert transact(s, 2, 1, bytes.fromhex("03 0000 0001")) == bytes.fromhex("03 02 0000")


def test_port_in_use_fails_start_up(kelvro_bin):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        sim = Simulator(kelvro_bin, ["-p", str(port)])
        assert sim.wait_exit() == 1
    assert sim.stderr == "TCP Port alread bound!\n"
    assert sim.stdout.endswith("Shutting down server.\n")
    assert "Server started up successfully." not in sim.stdout


def test_service_cycle_failure_ends_the_program(kelvro_bin):
    # With its low descriptors taken before it starts, the simulator's listening socket lands
    # above what select() can watch, so the first service cycle fails.
    fill_low_descriptors = descriptors_taken_below(1040)
    if fill_low_descriptors is None:
        pytest.skip("descriptor limit too low to push the socket past FD_SETSIZE")
    sim = Simulator(kelvro_bin, ["-p", str(free_port())], close_fds=False,
                    preexec_fn=fill_low_descriptors)
    assert sim.wait_exit() == 1
    assert sim.stderr == "File descriptors exceeded!\n"
    assert sim.stdout.endswith("Listening to network (Ctrl-C to stop)\nShutting down server.\n")


def test_pymodbus_client_reads_and_writes_every_kind(tcp_sim):
    from pymodbus.client import ModbusTcpClient
    from pymodbus.mei_message import ReadDeviceInformationRequest
    sim = tcp_sim()
    client = ModbusTcpClient(LOCALHOST, port=sim.port, timeout=5)
    assert client.connect()
    try:
        assert not client.write_registers(100, [1, 2, 65535], slave=5).isError()
        assert client.read_holding_registers(100, 3, slave=5).registers == [1, 2, 65535]
        assert client.read_input_registers(101, 2, slave=5).registers == [2, 65535]
        assert not client.write_coils(20, [True, False, True], slave=5).isError()
        assert client.read_coils(20, 3, slave=5).bits[:3] == [True, False, True]
        assert client.read_discrete_inputs(20, 3, slave=5).bits[:3] == [True, False, True]
        # Another slave address has memory of its own.
        assert client.read_holding_registers(100, 1, slave=6).registers == [0]
        ident = client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=5))
        assert ident.information[0] == b"Halvorn"
        assert ident.information[2] == b"2.8.3.0"
    finally:
        client.close()
    sim.wait_for("\rSlave   5: readDeviceIdentification VendorName\n")
