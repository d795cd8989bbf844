"""The trace with a device model (--model with --trace): RX and TX lines name the points a
request writes and a reply reads, with their engineering values, in JSON and in text; a
held reply still finds its request among others; units outside the model name none."""
import json
import re
import socket
import struct
import time

from simulator import LOCALHOST, free_port, mbap

# Holding 0 u16 at scale 0.1, 1-2 f32 CDAB, 3 a read-only i16, 4-6 a string; coils 0-1.
MODEL = """\
addresses: wire
devices:
  - units: 1
    points:
      - {name: voltage_l1, table: holding_registers, address: 0, type: u16, scale: 0.1,
         value: 230.1}
      - {name: current_l1, table: holding_registers, address: 1, type: f32, order: CDAB,
         access: rw, value: 5.02}
      - {name: level, table: holding_registers, address: 3, type: i16, value: -3}
      - {name: tag, table: holding_registers, address: 4, type: string, registers: 3,
         value: FX-200}
      - {name: pump, table: coils, address: 0, type: bool, access: rw, value: 1}
      - {name: valve, table: coils, address: 1, type: bool}
"""


def start(start_simulator, tmp_path, transport, *args, model_text=MODEL):
    model = tmp_path / "model.yaml"
    model.write_text(model_text)
    port = free_port(socket.SOCK_DGRAM if transport == "udp" else socket.SOCK_STREAM)
    sim = start_simulator("-m", transport, "-p", str(port), "--model", str(model), *args)
    sim.port = port
    return sim


def json_lines(path, count, timeout=5.0):
    """The first `count` RX and TX lines of a JSON trace file, parsed."""
    deadline = time.monotonic() + timeout
    while True:
        lines = [json.loads(line) for line in path.read_text().splitlines()] \
            if path.exists() else []
        frames = [line for line in lines if line["event"] in ("RX", "TX")]
        if len(frames) >= count:
            return frames
        assert time.monotonic() < deadline, path.read_text() if path.exists() else "no trace"
        time.sleep(0.01)


def test_json_names_points_read_and_written(start_simulator, client, tmp_path):
    trace = tmp_path / "trace.jsonl"
    master = client(start(start_simulator, tmp_path, "tcp", f"--trace={trace}",
                          "--trace-format=json"))
    assert not master.read_holding_registers(0, 7, slave=1).isError()
    # 21.5 as f32 CDAB: 41AC 0000 sent as 0000 41AC.
    assert not master.write_registers(1, [0x0000, 0x41AC], slave=1).isError()
    # Refused (read-only), yet the RX line shows what was asked.
    assert master.write_register(3, 0xFFFE, slave=1).isError()
    assert not master.read_coils(0, 2, slave=1).isError()
    # A read that ends inside the float: named without a value.
    assert not master.read_holding_registers(0, 2, slave=1).isError()
    assert master.read_holding_registers(50, 1, slave=1).isError()
    frames = json_lines(trace, 12)
    points = [(frame["event"], frame["fc"], frame.get("points")) for frame in frames]
    assert points == [
        ("RX", 3, None),
        ("TX", 3, {"voltage_l1": 230.1, "current_l1": 5.02, "level": -3, "tag": "FX-200"}),
        ("RX", 16, {"current_l1": 21.5}),
        ("TX", 16, None),
        ("RX", 6, {"level": -2}),
        ("TX", 6, None),
        ("RX", 1, None),
        ("TX", 1, {"pump": 1, "valve": 0}),
        ("RX", 3, None),
        ("TX", 3, {"voltage_l1": 230.1, "current_l1": None}),
        ("RX", 3, None),
        ("TX", 3, None),
    ]
    # The points come last, after the summary that was there before them.
    assert list(frames[1])[-1] == "points"


def test_text_names_points_and_other_units_none(start_simulator, tmp_path):
    from pymodbus.client import ModbusUdpClient
    sim = start(start_simulator, tmp_path, "udp", "--trace", "--units", "1-2")
    master = ModbusUdpClient(LOCALHOST, port=sim.port, timeout=3, retries=0)
    try:
        assert master.connect()
        assert not master.read_holding_registers(0, 3, slave=1).isError()
        assert not master.read_holding_registers(0, 3, slave=2).isError()
        assert not master.write_coil(0, False, slave=1).isError()
        out = sim.wait_for("fc 5 name \"Write Single Coil\" ref 1 value 0x0000\n")
    finally:
        master.close()
    tx = [line for line in out.splitlines() if " TX " in line]
    assert tx[0].endswith(" points {voltage_l1=230.1 current_l1=5.02}"), tx[0]
    assert "points" not in tx[1], tx[1]
    assert re.search(r" RX .* ref 1 value 0x0000 points \{pump=0\}$", out, re.M), out


def test_held_replies_find_their_requests(start_simulator, tmp_path):
    """Three masters' reads, each reply held while the others are served: every TX line
    names the points of its own request."""
    trace = tmp_path / "trace.jsonl"
    sim = start(start_simulator, tmp_path, "udp", f"--trace={trace}", "--trace-format=json",
                "--delay", "150", "--udp-buffer", "65536")
    reads = [(0, 1), (1, 2), (3, 1)]
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in reads]
    try:
        for tid, (s, (start_address, count)) in enumerate(zip(sockets, reads), 1):
            s.settimeout(3)
            s.sendto(mbap(tid, 1, struct.pack(">BHH", 3, start_address, count)),
                     (LOCALHOST, sim.port))
        ports = [s.getsockname()[1] for s in sockets]
        for s in sockets:
            assert s.recv(300)[7] == 3
        frames = json_lines(trace, 6)
    finally:
        for s in sockets:
            s.close()
    tx = {frame["port"]: frame.get("points") for frame in frames if frame["event"] == "TX"}
    expected = [{"voltage_l1": 230.1}, {"current_l1": 5.02}, {"level": -3}]
    assert [tx[port] for port in ports] == expected


def test_moving_points_show_the_values_each_reply_carried(start_simulator, client, tmp_path):
    moving = """\
addresses: wire
devices:
  - units: 1
    points:
      - {name: polls, table: input_registers, address: 0, type: u16,
         behaviour: counter step=2 per=read}
      - {name: volts, table: input_registers, address: 1, type: f32,
         behaviour: sine min=228 max=232 period=7}
"""
    trace = tmp_path / "trace.jsonl"
    master = client(start(start_simulator, tmp_path, "tcp", f"--trace={trace}",
                          "--trace-format=json", model_text=moving))
    for _ in range(3):
        assert not master.read_input_registers(0, 3, slave=1).isError()
    replies = [frame["points"] for frame in json_lines(trace, 6) if frame["event"] == "TX"]
    assert [reply["polls"] for reply in replies] == [2, 4, 6]
    assert all(228 <= reply["volts"] <= 232 for reply in replies), replies
