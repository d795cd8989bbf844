"""Readiness for scripts and service managers: --any-port, --port-file, --notify, SIGTERM and
the systemd template unit.

A script starts kelvro with --any-port and --port-file and waits for the file; a service
manager passes NOTIFY_SOCKET and waits for READY=1. Both must only hear of a server that a
master can already reach, and a failure must end the start-up in the usual form.
"""
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from simulator import SHUTDOWN, IpMaster, Simulator

REPO = pathlib.Path(__file__).resolve().parents[2]
UNIT = REPO / "packaging" / "kelvro@.service"
READ_ONE_REGISTER = bytes([0x03, 0x00, 0x00, 0x00, 0x01])
PORT_LINE = re.compile(r"^Port configuration: modbus = (\d+)$", re.M)


def wait_for_file(path, timeout=10.0):
    """The file's content as first seen, polled every millisecond so that a partial write
    would likely be caught."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return path.read_text()
        except FileNotFoundError:
            time.sleep(0.001)
    raise AssertionError(f"{path} did not appear")


def served(mode, port):
    master = IpMaster(mode, port)
    try:
        return master.request(1, READ_ONE_REGISTER) == bytes([0x03, 0x02, 0x00, 0x00])
    finally:
        master.close()


@pytest.mark.parametrize("mode, extra", [
    ("tcp", []), ("udp", []), ("enc", []),
    # A dual-stack IPv6 socket: its port is read from the IPv6 address.
    ("tcp", ["--bind", "::"]),
], ids=lambda value: " ".join(value) if isinstance(value, list) else value)
def test_any_port_is_reported_written_and_served(start_simulator, tmp_path, mode, extra):
    port_file = tmp_path / "ports"
    sim = start_simulator("-m", mode, "--any-port", "--port-file", str(port_file), *extra)
    assert "\nIP configuration: port = any, connection t/o = 60.00s\n" in sim.stdout
    port = int(PORT_LINE.search(sim.stdout).group(1))
    assert 0 < port < 65536
    # The port line comes after the report and before the start-up line.
    assert f"\n\nPort configuration: modbus = {port}\nServer started up successfully.\n" \
        in sim.stdout
    assert port_file.read_text() == f"MODBUS_PORT={port}\n"
    assert oct(port_file.stat().st_mode & 0o777) == "0o644"
    # Nothing is left beside it.
    assert os.listdir(tmp_path) == ["ports"]
    assert served(mode, port)


def test_port_file_with_a_fixed_port_replaces_an_old_file(start_simulator, tmp_path):
    from simulator import free_port
    port = free_port()
    port_file = tmp_path / "ports"
    port_file.write_text("MODBUS_PORT=1\nstale\n")
    sim = start_simulator("-p", str(port), "--port-file", str(port_file))
    assert f"\nIP configuration: port = {port}, " in sim.stdout
    assert f"\nPort configuration: modbus = {port}\n" in sim.stdout
    assert port_file.read_text() == f"MODBUS_PORT={port}\n"


def test_parallel_starts_never_collide(kelvro_bin, tmp_path):
    # As parallel CI jobs do: all started at once, none waits for another.
    count = 6
    sims = [Simulator(kelvro_bin, ["--any-port", "--port-file", str(tmp_path / f"p{i}")])
            for i in range(count)]
    try:
        contents = [wait_for_file(tmp_path / f"p{i}") for i in range(count)]
        ports = [int(re.fullmatch(r"MODBUS_PORT=(\d+)\n", text).group(1)) for text in contents]
        assert len(set(ports)) == count
        for sim, port in zip(sims, ports):
            sim.wait_for("Listening to network")
            assert served("tcp", port)
    finally:
        for sim in sims:
            sim.stop()


def test_port_file_is_complete_when_it_appears(kelvro_bin, tmp_path):
    # The name appears by a rename, so its first reading is already the whole line, and a
    # master can connect by then.
    port_file = tmp_path / "ports"
    with Simulator(kelvro_bin, ["--any-port", "--port-file", str(port_file)]) as sim:
        text = wait_for_file(port_file)
        match = re.fullmatch(r"MODBUS_PORT=(\d+)\n", text)
        assert match, text
        socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=5).close()
        sim.wait_for("Listening to network")


@pytest.mark.parametrize("args, message", [
    (["--any-port", "-p", "5020"], "Options -p PORT and --any-port exclude each other"),
    (["-p", "5020", "--any-port"], "Options -p PORT and --any-port exclude each other"),
    (["-m", "tls", "--any-port", "-p", "802", "--tls-cert", "c", "--tls-key", "k",
      "--tls-ca", "a"], "Options -p PORT and --any-port exclude each other"),
    (["--any-port", "/dev/ttyS0"], "Option --any-port needs an IP transport"),
    (["-m", "ascii", "--port-file", "f", "/dev/ttyS0"], "Option --port-file needs an IP transport"),
    (["--port-file="], "Invalid port file"),
    (["--port-file"], "Unrecognized option or missing option parameter"),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_usage_errors(kelvro_bin, args, message):
    done = subprocess.run([kelvro_bin, *args], capture_output=True, text=True, timeout=10)
    assert (done.returncode, done.stdout, done.stderr) == \
        (1, "", f"kelvro: {message}! Try -h for help.\n")


@pytest.mark.parametrize("where, why", [
    ("missing/ports", "No such file or directory"),
    # A directory in the way: the rename cannot replace it.
    ("taken", "Is a directory"),
])
def test_unwritable_port_file_ends_the_start_up(kelvro_bin, tmp_path, where, why):
    (tmp_path / "taken").mkdir()
    path = tmp_path / where
    done = subprocess.run([kelvro_bin, "--any-port", "--port-file", str(path)],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 1
    assert done.stderr == f"Cannot write port file {path}: {why}!\n"
    assert done.stdout.endswith(SHUTDOWN) and "Server started up" not in done.stdout
    # No temporary file is left behind.
    assert sorted(os.listdir(tmp_path)) == ["taken"]
    assert os.listdir(tmp_path / "taken") == []


@pytest.fixture(params=["path", "abstract"])
def notify_socket(request, tmp_path):
    """A Unix datagram socket as systemd binds it, and the NOTIFY_SOCKET text naming it."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if request.param == "path":
        name = str(tmp_path / "notify")
        sock.bind(name)
    else:
        sock.bind(f"\0kelvro-test-{os.getpid()}-{time.monotonic_ns()}")
        name = "@" + sock.getsockname()[1:].decode()
    sock.settimeout(10)
    yield sock, name
    sock.close()


def start_notified(kelvro_bin, monkeypatch, name, *args):
    # The simulator's environment is a copy of ours.
    monkeypatch.setenv("NOTIFY_SOCKET", name)
    return Simulator(kelvro_bin, ["--notify", *args])


def test_notify_sends_ready_once_masters_can_connect(kelvro_bin, monkeypatch, tmp_path,
                                                     notify_socket):
    sock, name = notify_socket
    port_file = tmp_path / "ports"
    with start_notified(kelvro_bin, monkeypatch, name, "--any-port", "--port-file", str(port_file)) as sim:
        message = sock.recv(4096).decode()
        # When READY arrives, the port file is in place and the server answers.
        port = int(re.fullmatch(r"MODBUS_PORT=(\d+)\n", port_file.read_text()).group(1))
        assert served("tcp", port)
        assert message == f"READY=1\nSTATUS=Serving MODBUS/TCP on port {port}"
        sim.wait_for("Listening to network")
        # Once only.
        sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            sock.recv(4096)


def test_notify_without_a_service_manager_does_nothing(start_simulator, monkeypatch):
    # Without NOTIFY_SOCKET the same command line serves as usual.
    monkeypatch.delenv("NOTIFY_SOCKET", raising=False)
    sim = start_simulator("--notify", "--any-port")
    assert served("tcp", int(PORT_LINE.search(sim.stdout).group(1)))


def test_notify_on_a_serial_line_names_the_port(kelvro_bin, monkeypatch, notify_socket):
    sock, name = notify_socket
    master, slave = os.openpty()
    tty = os.ttyname(slave)
    os.close(slave)  # the simulator opens the path itself
    try:
        with start_notified(kelvro_bin, monkeypatch, name, "-m", "ascii", tty):
            assert sock.recv(4096) == f"READY=1\nSTATUS=Serving Modbus ASCII on {tty}".encode()
    finally:
        os.close(master)


@pytest.mark.parametrize("name, why", [
    ("/nonexistent/kelvro-notify", "No such file or directory"),
    ("vsock:2:1234", "not a Unix socket"),
    ("/" + "x" * 120, "name too long"),
])
def test_notify_failure_ends_the_start_up(kelvro_bin, monkeypatch, name, why):
    sim = start_notified(kelvro_bin, monkeypatch, name, "--any-port")
    assert sim.wait_exit() == 1
    assert sim.stderr == f"Cannot notify the service manager at {name}: {why}!\n"
    assert sim.stdout.endswith("Server started up successfully.\n" + SHUTDOWN)


def test_sigterm_ends_the_server_as_ctrl_c_does(start_simulator):
    # No handler: the default action, at once, as systemd's stop expects; the exit hook does
    # not run, so nothing more is printed.
    sim = start_simulator("--any-port")
    port = int(PORT_LINE.search(sim.stdout).group(1))
    printed = sim.stdout
    sim.proc.send_signal(signal.SIGTERM)
    assert sim.wait_exit(timeout=5) == -signal.SIGTERM
    assert sim.stdout.rstrip(".") == printed.rstrip(".")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)


def test_systemd_unit_verifies(kelvro_bin, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed (Debian package systemd)")
    # Verified as installed, with the program under test in place of /usr/bin/kelvro; the
    # manual page is not installed here.
    text = UNIT.read_text()
    assert "ExecStart=/usr/bin/kelvro --notify $KELVRO_OPTIONS\n" in text
    assert "\nType=notify\n" in text
    unit = tmp_path / "kelvro@ci.service"
    unit.write_text(text.replace("/usr/bin/kelvro", kelvro_bin))
    done = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_example_instance_options_start_a_notified_server(kelvro_bin, monkeypatch, tmp_path,
                                                          notify_socket):
    # The options of the shipped example, as the unit runs them, with the repository's models
    # for the installed ones, and a free port and a scratch port file for 502 and /run.
    conf = (REPO / "packaging" / "example.conf").read_text()
    options = re.search(r'^KELVRO_OPTIONS="([^"]*)"$', conf, re.M).group(1)
    options = options.replace("/usr/share/kelvro/models", str(REPO / "models"))
    options = options.replace("-p 502", "--any-port")
    options = options.replace("/run/kelvro/example/ports", str(tmp_path / "ports"))
    sock, name = notify_socket
    with start_notified(kelvro_bin, monkeypatch, name, *options.split()):
        assert sock.recv(4096).startswith(b"READY=1\n")
        port = int(re.fullmatch(r"MODBUS_PORT=(\d+)\n", (tmp_path / "ports").read_text())[1])
        master = IpMaster("tcp", port)
        # The meter answers at unit 1.
        assert master.request(1, READ_ONE_REGISTER)[0] in (0x03, 0x83)
        master.close()
