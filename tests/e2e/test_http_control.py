"""The HTTP API's control of a running kelvro: fault rules added, switched, removed and the
delay set while a real master (pymodbus) sees the effect; the counters; the live traffic
as Server-Sent Events with its filters. Runs the ThreadSanitizer build under make test, as
test_http_api.py does."""
import http.client
import json
import subprocess
import threading
import time

from test_http_api import binary, call, run  # noqa: F401 (fixtures)

REFUSED_RULE = "fc=0:close"


def test_fault_rules_and_the_delay_change_what_a_master_gets(run, client, kelvro_bin):
    sim = run()
    modbus = client(sim)
    assert not modbus.read_holding_registers(0, 1, slave=1).isError()
    status, added = call(sim, "POST", "/api/faults", {"rule": "unit=1,fc=3:exception=4"})
    assert (status, added) == (201, {"number": 1})
    reply = modbus.read_holding_registers(0, 1, slave=1)
    assert reply.isError() and reply.exception_code == 4
    status, faults = call(sim, "GET", "/api/faults")
    assert status == 200 and faults["rules"][0]["fired"] == 1, faults
    assert call(sim, "PUT", "/api/faults/1", {"enabled": False})[0] == 200
    assert not modbus.read_holding_registers(0, 1, slave=1).isError()
    # A rule the command line refuses is refused with the command line's words.
    refused = subprocess.run([kelvro_bin, "--fault", REFUSED_RULE], capture_output=True,
                             text=True, timeout=10).stderr
    status, body = call(sim, "POST", "/api/faults", {"rule": REFUSED_RULE})
    assert status == 400 and body["error"] in refused, (body, refused)
    assert call(sim, "PUT", "/api/faults/delay", {"delay": "150-200"})[0] == 200
    began = time.monotonic()
    assert not modbus.read_holding_registers(0, 1, slave=1).isError()
    assert time.monotonic() - began >= 0.15
    assert call(sim, "DELETE", "/api/faults/1")[0] == 200
    assert call(sim, "DELETE", "/api/faults/1")[0] == 404
    status, faults = call(sim, "GET", "/api/faults")
    assert faults == {"delay_ms": {"min": 150, "max": 200}, "rules": []}


def events(sim, query, wanted, lines, opened):
    """Reads the stream of query into lines until it holds `wanted` data lines (10 s)."""
    conn = http.client.HTTPConnection(sim.http_host.strip("[]"), sim.http_port, timeout=10)
    conn.request("GET", "/api/events" + query)
    reply = conn.getresponse()
    assert reply.status == 200 and reply.getheader("Content-Type").startswith("text/event-stream")
    opened.set()
    deadline = time.monotonic() + 10
    while len(lines) < wanted and time.monotonic() < deadline:
        line = reply.fp.readline().decode()
        if line.startswith("data: "):
            lines.append(json.loads(line[6:]))
    conn.close()


def test_counters_and_the_filtered_event_stream(run, client):
    sim = run()
    modbus = client(sim)
    lines, opened = [], threading.Event()
    reader = threading.Thread(target=events, args=(sim, "?unit=1&event=TX&function=3", 2,
                                                   lines, opened))
    reader.start()
    assert opened.wait(10)
    time.sleep(0.2)  # subscribed once the reply's head has come; a little margin for it
    modbus.read_coils(0, 1, slave=1)               # filtered out: function 1
    modbus.read_holding_registers(0, 2, slave=1)
    modbus.read_holding_registers(1, 1, slave=1)
    reader.join(15)
    assert [(line["event"], line["unit"], line["fc"]) for line in lines] == [("TX", 1, 3)] * 2
    assert lines[0]["points"] == {"setpoint": 21.5, "flow": None}
    status, counters = call(sim, "GET", "/api/counters")
    assert status == 200 and counters["rx"] == counters["tx"] == 3, counters
    assert call(sim, "GET", "/api/events?unit=300")[0] == 400
