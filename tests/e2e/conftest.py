"""Shared fixtures for the end-to-end tests: they drive the built kelvro binary."""
import os
import pathlib

import pytest

from simulator import LISTENING, LOCALHOST, Simulator


@pytest.fixture(scope="session")
def kelvro_bin():
    path = os.environ.get("KELVRO_BIN")
    if not path:
        # Running pytest by hand: fall back to the test build of `make test`.
        path = str(pathlib.Path(__file__).resolve().parents[2] / "build-test" / "kelvro")
    if not os.access(path, os.X_OK):
        pytest.fail(f"kelvro binary not found at {path}; build it first (make test)")
    return path


@pytest.fixture
def start_simulator(kelvro_bin):
    """Starts the simulator with the given arguments and waits until it serves; stops every
    simulator it started when the test ends."""
    started = []

    def start(*args, ready=LISTENING):
        sim = Simulator(kelvro_bin, list(args))
        started.append(sim)
        sim.wait_for(ready)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def client():
    """pymodbus TCP clients of simulators on a port of theirs (sim.port), closed at the end of
    the test."""
    from pymodbus.client import ModbusTcpClient
    made = []

    def connect_to(sim):
        c = ModbusTcpClient(LOCALHOST, port=sim.port, timeout=5)
        assert c.connect()
        made.append(c)
        return c
    yield connect_to
    for c in made:
        c.close()
