"""The HTTP API (--http): points and raw ranges read and written through HTTP while a real
master (pymodbus) reads and writes the same values over MODBUS/TCP, reset, the OpenAPI
document, the security rules, the start-up refusals and a stalled HTTP client next to a
served master. With KELVRO_TSAN_BIN set (make test) the module runs that ThreadSanitizer
build instead, and any report it prints fails the test."""
import datetime
import http.client
import json
import os
import re
import socket
import struct
import threading
import time

import pytest

from simulator import LISTENING, LOCALHOST, SHUTDOWN, Simulator, free_port

TOKEN = "t0ken-Secret-42"
API_LINE = re.compile(r"HTTP API: http://(\[[^\]]+\]|[0-9.]+):(\d+)/\n")

MODEL = """addresses: reference
devices:
  - units: 1
    identification:
      product_name: Test boiler
    points:
      - {name: setpoint, reference: 40001, type: u16, scale: 0.1, access: rw, value: 21.5}
      - {name: flow, reference: 40002, type: f32, access: rw, value: 1.25}
      - {name: total, reference: 40004, type: u32, access: rw}
      - {name: tag, reference: 40010, type: string, registers: 4, access: rw, value: B-1}
      - {name: pump, reference: 00001, type: bool, access: rw}
      - {name: wave, reference: 30001, type: u16, behaviour: sine min=10 max=20 period=60}
      - {name: count, reference: 30002, type: u16, behaviour: counter step=1 period=1000}
"""


@pytest.fixture(scope="module")
def binary(kelvro_bin):
    return os.environ.get("KELVRO_TSAN_BIN") or kelvro_bin


@pytest.fixture
def run(binary, tmp_path, monkeypatch):
    """Starts kelvro on MODBUS/TCP with --http on a port the kernel chooses; with the
    model unless model=False. Every run's stderr must be free of ThreadSanitizer reports."""
    started = []
    monkeypatch.setenv("TSAN_OPTIONS", "halt_on_error=1 exitcode=66")

    def start(*args, model=True, ready=LISTENING):
        extra = list(args)
        if model:
            path = tmp_path / "boiler.yaml"
            path.write_text(MODEL)
            extra = ["--model", str(path), *extra]
        if not any(a == "--http" for a in extra):
            extra += ["--http", "0"]
        port = free_port()
        sim = Simulator(binary, ["-m", "tcp", "-p", str(port), *extra])
        started.append(sim)
        out = sim.wait_for(ready, timeout=30)
        sim.port = port
        found = API_LINE.search(out)
        if found:
            sim.http_host, sim.http_port = found.group(1), int(found.group(2))
        return sim

    yield start
    for sim in started:
        sim.stop()
        assert "ThreadSanitizer" not in sim.stderr, sim.stderr


def call(sim, method, path, body=None, headers=None, token=None, raw_body=None):
    """(status, JSON) of one request; a JSON body gets its content type."""
    host = sim.http_host.strip("[]")
    conn = http.client.HTTPConnection(host, sim.http_port, timeout=10)
    sent = dict(headers or {})
    data = raw_body
    if body is not None:
        data = json.dumps(body).encode()
        sent.setdefault("Content-Type", "application/json")
    if token:
        sent.setdefault("Authorization", f"Bearer {token}")
    try:
        conn.request(method, path, body=data, headers=sent)
        reply = conn.getresponse()
        text = reply.read()
        assert reply.getheader("Content-Type", "").startswith("application/json"), text
        return reply.status, json.loads(text)
    finally:
        conn.close()


def point(sim, name, token=None):
    status, body = call(sim, "GET", f"/api/units/1/points/{name}", token=token)
    assert status == 200, body
    return body


def test_units_points_and_the_openapi_document(run):
    sim = run()
    status, units = call(sim, "GET", "/api/units")
    assert status == 200
    assert units["units"] == [{"unit": 1, "model": True, "device": "Test boiler", "points": 7,
                               "notation": "reference",
                               "tables": ["coils", "discrete_inputs", "input_registers",
                                          "holding_registers"]}]
    status, listed = call(sim, "GET", "/api/units/1/points")
    assert status == 200
    by_name = {p["name"]: p for p in listed["points"]}
    assert by_name["setpoint"] == {
        "name": "setpoint", "table": "holding_registers", "address": "40001", "type": "u16",
        "order": "AB", "access": "rw", "scale": 0.1, "offset": 0.0, "value": 21.5,
        "raw": ["0x00D7"], "behaviour": None, "on_write": None, "last_write": None}
    assert by_name["flow"]["raw"] == ["0x3FA0", "0x0000"]
    assert by_name["tag"]["value"] == "B-1"
    assert by_name["wave"]["behaviour"] == "sine min=10 max=20 period=60"
    assert 10 <= by_name["wave"]["value"] <= 20
    status, document = call(sim, "GET", "/api/openapi.json")
    assert status == 200 and document["openapi"].startswith("3.")
    for path in ("/api/units", "/api/units/{unit}/points", "/api/units/{unit}/points/{name}",
                 "/api/units/{unit}/{table}", "/api/reset", "/api/openapi.json", "/",
                 "/ui/{file}"):
        assert path in document["paths"]
    # The page changes the device: no other site may frame it.
    conn = http.client.HTTPConnection(sim.http_host.strip("[]"), sim.http_port, timeout=10)
    conn.request("GET", "/")
    page = conn.getresponse()
    assert page.status == 200
    assert page.getheader("X-Frame-Options") == "DENY"
    assert page.getheader("Content-Security-Policy") == "frame-ancestors 'none'"
    conn.close()


def test_a_master_write_shows_with_its_time(run, client):
    sim = run()
    before = datetime.datetime.now(datetime.timezone.utc)
    assert not client(sim).write_register(0, 305, slave=1).isError()
    assert not client(sim).write_coil(0, True, slave=1).isError()
    setpoint = point(sim, "setpoint")
    assert setpoint["value"] == pytest.approx(30.5)
    assert setpoint["last_write"]["value"] == pytest.approx(30.5)
    written = datetime.datetime.fromisoformat(setpoint["last_write"]["time"].replace("Z", "+00:00"))
    assert before - datetime.timedelta(seconds=1) <= written <= \
        datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)
    assert point(sim, "pump")["last_write"]["value"] == 1
    assert point(sim, "flow")["last_write"] is None


def test_an_api_write_is_what_a_master_reads(run, client):
    sim = run()
    m = client(sim)
    for name, body, address, count, words in [
            ("flow", {"value": 21.5}, 1, 2, list(struct.unpack(">HH", struct.pack(">f", 21.5)))),
            ("setpoint", {"value": 6553.5}, 0, 1, [65535]),
            ("total", {"raw": [1, 2]}, 3, 2, [1, 2]),
            ("tag", {"value": "XY"}, 9, 4, [0x5859, 0, 0, 0])]:
        status, reply = call(sim, "PUT", f"/api/units/1/points/{name}", body)
        assert status == 200, reply
        assert m.read_holding_registers(address, count, slave=1).registers == words, name
    assert call(sim, "PUT", "/api/units/1/points/pump", {"value": True})[0] == 200
    assert m.read_coils(0, 1, slave=1).bits[0] is True
    # An API write is no master's write.
    assert point(sim, "flow")["last_write"] is None
    # A stateful behaviour restarts from the value set.
    status, counted = call(sim, "PUT", "/api/units/1/points/count", {"value": 500})
    assert status == 200 and counted["value"] == 500
    assert m.read_input_registers(1, 1, slave=1).registers[0] == 500


def test_raw_ranges_without_a_model(run, client):
    sim = run("--units", "1-2", model=False)
    m = client(sim)
    status, reply = call(sim, "PUT", "/api/units/2/holding_registers",
                         {"address": 10, "values": [1, 65535, -2]})
    assert status == 200 and reply["values"] == [1, 65535, 65534]
    assert m.read_holding_registers(10, 3, slave=2).registers == [1, 65535, 65534]
    # The default image keeps holding and input registers in one store.
    assert m.read_input_registers(10, 3, slave=2).registers == [1, 65535, 65534]
    assert not m.write_coils(65533, [True, False, True], slave=1).isError()
    status, bits = call(sim, "GET", "/api/units/1/coils?address=65533&count=3")
    assert status == 200 and bits == {"unit": 1, "table": "coils", "address": 65533,
                                      "values": [1, 0, 1]}
    for path in ("/api/units/1/coils?address=65535&count=2",
                 "/api/units/1/coils?address=0&count=2001",
                 "/api/units/1/coils?address=0&count=0",
                 "/api/units/1/coils?address=x&count=1"):
        assert call(sim, "GET", path)[0] == 400, path
    assert call(sim, "GET", "/api/units/3/coils?address=0&count=1")[0] == 404
    assert call(sim, "GET", "/api/units/1/points")[0] == 404


def test_reset_restores_start_values_and_loaded_values(run, client, tmp_path):
    values = tmp_path / "values.txt"
    values.write_text("1 reg 6 77\n")
    sim = run("--units", "1", "--load", str(values), model=False)
    m = client(sim)
    assert not m.write_registers(5, [1, 2], slave=1).isError()
    status, reply = call(sim, "POST", "/api/reset", {})
    assert status == 200 and reply["units"] == 1
    assert m.read_holding_registers(5, 2, slave=1).registers == [77, 0]
    assert call(sim, "POST", "/api/reset", raw_body=b"not json",
                headers={"Content-Type": "application/json"})[0] == 400

    modelled = run()
    m = client(modelled)
    assert not m.write_register(0, 100, slave=1).isError()
    assert call(modelled, "PUT", "/api/units/1/points/tag", {"value": "Z"})[0] == 200
    assert call(modelled, "POST", "/api/reset", {})[0] == 200
    assert m.read_holding_registers(0, 1, slave=1).registers == [215]
    assert point(modelled, "tag")["value"] == "B-1"


# Each row: what is tried, then the status it gets. None of them changes the setpoint.
REFUSED = [
    ("no token", "PUT", "/api/units/1/points/setpoint", {"value": 1}, {}, None, 401),
    ("wrong token", "PUT", "/api/units/1/points/setpoint", {"value": 1}, {}, "wrong", 401),
    ("rebound host", "PUT", "/api/units/1/points/setpoint", {"value": 1},
     {"Host": "evil.example"}, TOKEN, 403),
    ("foreign origin", "PUT", "/api/units/1/points/setpoint", {"value": 1},
     {"Origin": "http://evil.example"}, TOKEN, 403),
    ("form body", "PUT", "/api/units/1/points/setpoint", None,
     {"Content-Type": "application/x-www-form-urlencoded"}, TOKEN, 415),
    ("get cannot change", "GET", "/api/units/1/points/setpoint?value=1", None, {}, TOKEN, 200),
    ("malformed json", "PUT", "/api/units/1/points/setpoint", None,
     {"Content-Type": "application/json"}, TOKEN, 400),
    ("unknown point", "PUT", "/api/units/1/points/nothing", {"value": 1}, {}, TOKEN, 404),
    ("out of range", "PUT", "/api/units/1/points/setpoint", {"value": 6553.6}, {}, TOKEN, 400),
    ("string for a number", "PUT", "/api/units/1/points/setpoint", {"value": "1"}, {}, TOKEN, 400),
    ("time-driven point", "PUT", "/api/units/1/points/wave", {"value": 15}, {}, TOKEN, 409),
    ("oversized body", "PUT", "/api/units/1/points/setpoint", None,
     {"Content-Type": "application/json"}, TOKEN, 413),
]


def test_security_refusals_change_nothing(run, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(f"  {TOKEN}  \nsecond line\n")
    sim = run("--http", "0", "--http-token-file", str(token_file))
    for what, method, path, body, headers, token, expected in REFUSED:
        raw = None
        if what == "malformed json":
            raw = b'{"value": '
        elif what == "oversized body":
            raw = b'{"value": 1' + b" " * 70000 + b"}"
        elif what == "form body":
            raw = b"value=1"
        status, reply = call(sim, method, path, body, headers, token, raw_body=raw)
        assert status == expected, (what, reply)
        if expected != 200:
            assert isinstance(reply["error"], str) and "\n" not in reply["error"], what
        assert point(sim, "setpoint", TOKEN)["value"] == 21.5, what
    assert TOKEN not in sim.stdout and TOKEN not in sim.stderr


def test_start_up_refusals(binary, tmp_path):
    empty = tmp_path / "empty"
    empty.write_text("\n")
    taken = socket.socket()
    taken.bind((LOCALHOST, 0))
    taken.listen()
    busy = taken.getsockname()[1]
    cases = [
        (["--http", "0.0.0.0:0"], "HTTP address 0.0.0.0 is not loopback: --http-token-file is required!\n"),
        (["--http", "0", "--http-token-file", str(empty)], f"HTTP token file {empty}:1: the token (the first line) is empty!\n"),
        (["--http", "0", "--http-token-file", str(tmp_path / "missing")], f"Cannot read HTTP token file {tmp_path / 'missing'}: No such file or directory!\n"),
        (["--http", str(busy)], f"Cannot listen for HTTP on 127.0.0.1:{busy}: Address already in use!\n"),
    ]
    try:
        for args, message in cases:
            with Simulator(binary, ["-m", "tcp", "-p", str(free_port()), *args]) as sim:
                assert sim.wait_exit() == 1, args
                assert sim.stderr == message, args
                assert sim.stdout.endswith(SHUTDOWN), args
                assert "Listening" not in sim.stdout
    finally:
        taken.close()
    for value in ("", "x", "65536", "1.2.3.4", "::1:80", "[::1]80", "[x]:80", "localhost:80"):
        with Simulator(binary, ["--http", value]) as sim:
            assert sim.wait_exit() == 1
            assert sim.stderr == "kelvro: Invalid HTTP address! Try -h for help.\n", value
    with Simulator(binary, ["--http-token-file", "t"]) as sim:
        assert sim.wait_exit() == 1
        assert "needs --http" in sim.stderr


def test_ipv6_loopback(run):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    sim = run("--http", "[::1]:0")
    assert sim.http_host == "[::1]"
    assert call(sim, "GET", "/api/units")[0] == 200


def test_a_stalled_http_client_never_holds_up_the_master(run, client):
    sim = run()
    stalled = socket.create_connection((LOCALHOST, sim.http_port))
    stalled.sendall(b"PUT /api/units/1/points/flow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{")
    try:
        m = client(sim)
        start = time.monotonic()
        for i in range(50):
            assert not m.write_register(0, i, slave=1).isError()
            assert m.read_holding_registers(0, 1, slave=1).registers == [i]
        assert time.monotonic() - start < 5
        # Other HTTP clients are served too.
        assert point(sim, "setpoint")["value"] == pytest.approx(4.9)
    finally:
        stalled.close()


def test_a_master_and_the_api_at_once(run, client):
    """Both sides change and read the same points at the same time for a while: every
    answer is whole, and the ThreadSanitizer build sees the hand-over (its socket model
    orders what only follows one after another, so the two must overlap)."""
    sim = run()
    m = client(sim)
    failures = []
    stop = threading.Event()

    def hammer():
        i = 0
        while not stop.is_set():
            i = (i + 1) % 1000
            if m.write_register(0, i, slave=1).isError() or \
                    m.read_holding_registers(0, 5, slave=1).isError():
                failures.append(i)

    worker = threading.Thread(target=hammer)
    worker.start()
    try:
        deadline = time.monotonic() + 2
        rounds = 0
        while time.monotonic() < deadline:
            status, listed = call(sim, "GET", "/api/units/1/points")
            assert status == 200 and len(listed["points"]) == 7
            status, flow = call(sim, "PUT", "/api/units/1/points/flow", {"value": rounds})
            assert status == 200 and flow["value"] == rounds
            rounds += 1
    finally:
        stop.set()
        worker.join()
    assert not failures
    assert rounds > 0


def test_the_port_file_names_the_http_port(run, tmp_path):
    ports = tmp_path / "ports"
    sim = run("--port-file", str(ports))
    assert f"Port configuration: modbus = {sim.port}, http = {sim.http_port}\n" in sim.stdout
    assert ports.read_text() == f"MODBUS_PORT={sim.port}\nHTTP_PORT={sim.http_port}\n"
