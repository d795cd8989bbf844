"""Which units are served, end to end: --units and -a on every transport, and
--gateway-exceptions for the units that are not."""
import os
import subprocess

import pytest

from simulator import (LISTENING, SHUTDOWN, IpMaster, Simulator, is_closed_by_peer, start_ip,
                       log, rtu)


@pytest.mark.parametrize("text", ["", "1,,2", "1-", "5-3", "256", "1, 2"])
def test_malformed_unit_lists_are_usage_errors(kelvro_bin, text):
    result = subprocess.run([kelvro_bin, "--units", text], capture_output=True, text=True,
                            timeout=10)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "kelvro: Invalid units parameter! Try -h for help.\n"


# --- --units and --gateway-exceptions on the IP transports --------------------------------

READ_ONE = bytes.fromhex("03 0000 0001")


@pytest.mark.parametrize("mode", ["tcp", "udp", "enc"])
def test_units_serves_the_list_and_treats_others_as_a_single_address_does(
        start_simulator, mode):
    sim = start_ip(start_simulator, mode, "--units", "1-3,7,200-255")
    assert "Slave configuration: address = -1, " in sim.stdout
    assert "\nUnits served: 1-3,7,200-255\n" in sim.stdout
    for unit in (1, 3, 7, 200, 255):
        master = IpMaster(mode, sim.port)
        assert master.request(unit, READ_ONE) == bytes.fromhex("03 02 0000"), unit
        master.close()
    for unit in (0, 4, 199):
        master = IpMaster(mode, sim.port)
        assert master.request(unit, READ_ONE) is None, unit
        if mode != "udp":
            assert is_closed_by_peer(master.sock)
        master.close()


def test_trace_names_the_units_served_when_it_drops_another(start_simulator):
    sim = start_ip(start_simulator, "udp", "--units", "1-3,9", "--trace")
    master = IpMaster("udp", sim.port)
    try:
        assert master.request(7, READ_ONE) is None
    finally:
        master.close()
    sim.wait_for(" DROP reason unit_not_served unit 7 units_served 1-3,9 ")


@pytest.mark.parametrize("mode", ["tcp", "udp", "enc"])
def test_gateway_exceptions_answer_unserved_units_with_0x0b(start_simulator, mode):
    sim = start_ip(start_simulator, mode, "-a", "5", "--gateway-exceptions")
    master = IpMaster(mode, sim.port)
    try:
        assert master.request(6, READ_ONE) == bytes.fromhex("83 0B")
        assert master.request(0, bytes.fromhex("10 0000 0001 02 1234")) == bytes.fromhex("90 0B")
        # The connection stays, and the served unit answers on it.
        assert master.request(5, READ_ONE) == bytes.fromhex("03 02 0000")
        assert master.request(6, READ_ONE) == bytes.fromhex("83 0B")
    finally:
        master.close()
    assert "Slave   6" not in sim.stdout


def test_later_of_address_and_units_counts(start_simulator):
    sim = start_ip(start_simulator, "tcp", "--units", "1-3", "-a", "7")
    assert "address = 7, " in sim.stdout and "Units served" not in sim.stdout
    master = IpMaster("tcp", sim.port)
    assert master.request(7, READ_ONE) == bytes.fromhex("03 02 0000")
    master.close()
    sim = start_ip(start_simulator, "tcp", "-a", "7", "--units", "1-3")
    assert "address = -1, " in sim.stdout and "\nUnits served: 1-3\n" in sim.stdout


# --- --units on a serial line -------------------------------------------------------------

def _rtu_sim(kelvro_bin, *args):
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    import tty
    tty.setraw(master)
    sim = Simulator(kelvro_bin, ["-m", "rtu", "-b", "115200", "-o", "100", *args, path])
    return sim, master


def _receive(fd, count, timeout):
    import select
    data = b""
    while len(data) < count and select.select([fd], [], [], timeout)[0]:
        data += os.read(fd, count - len(data))
    return data


def test_rtu_units_with_broadcast_and_gateway_exceptions_ignored(kelvro_bin):
    sim, line = _rtu_sim(kelvro_bin, "--units", "2,4-5,255", "--gateway-exceptions")
    try:
        sim.wait_for(LISTENING)
        assert "\nUnits served: 2,4,5,255\n" in sim.stdout
        # A broadcast reaches the listed units from 1 to 254, without a reply.
        os.write(line, rtu("00 06 0009 00AB"))
        sim.wait_for(log(5, "writeHoldingRegisters from 10, 1 references"))
        logged = [u for u in range(256)
                  if log(u, "writeHoldingRegisters from 10, 1 references") in sim.stdout]
        assert logged == [2, 4, 5]
        # An unlisted address belongs to another device: no reply, exception or not.
        os.write(line, rtu("03 03 0009 0001"))
        assert _receive(line, 1, 0.3) == b""
        os.write(line, rtu("04 03 0009 0001"))
        assert _receive(line, 7, 5) == rtu("04 03 02 00AB")
    finally:
        sim.stop()
        os.close(line)


def test_rtu_unit_0_in_the_list_is_refused_as_address_0_is(kelvro_bin):
    sim, line = _rtu_sim(kelvro_bin, "--units", "0-3")
    try:
        assert sim.wait_exit() == 1
    finally:
        os.close(line)
    assert sim.stderr == "Slave address 0 is illegal in this context!\n"
    assert sim.stdout.endswith("\n" + SHUTDOWN)
