"""--learn: a kelvro that serves a shipped model learns what a pymodbus master polls of it,
and the model it writes, served by another kelvro, answers those polls the same."""
import os
import signal
import struct
import subprocess

from readme import README
from simulator import IpMaster, start_ip

MODELS = README.parent / "models"

# What the master polls, (unit, function, address, count), of the temperature controllers.
POLLS = [(1, 1, 0, 3), (1, 2, 0, 4), (2, 4, 0, 4), (3, 3, 0, 8), (1, 3, 200, 4)]


def poll(master):
    """The replies to POLLS, raw PDUs."""
    return [master.request(unit, struct.pack(">BHH", fc, start, count))
            for unit, fc, start, count in POLLS]


def test_the_learned_model_answers_the_masters_polls_as_the_device_did(
        start_simulator, tmp_path, kelvro_bin):
    from pymodbus.client import ModbusTcpClient
    from pymodbus.mei_message import ReadDeviceInformationRequest
    learned = tmp_path / "learned.yaml"
    device = start_ip(start_simulator, "tcp", "--model",
                      str(MODELS / "temperature-controller.yaml"), "--learn", str(learned))
    assert f"Learned model: {learned}\n" in device.stdout
    master = ModbusTcpClient("127.0.0.1", port=device.port, timeout=5)
    assert master.connect()
    try:
        for unit, fc, start, count in POLLS:
            read = {1: master.read_coils, 2: master.read_discrete_inputs,
                    3: master.read_holding_registers, 4: master.read_input_registers}[fc]
            reply = read(start, count, slave=unit)
            assert reply.isError() == ((unit, start) == (1, 200))
        # Answered writes are learned; a refused one (no point there) is not.
        assert not master.write_register(4, 321, slave=3).isError()
        assert not master.write_coil(1, True, slave=1).isError()
        assert master.write_register(10, 7, slave=3).isError()
        identification = master.execute(ReadDeviceInformationRequest(read_code=1, unit=1))
        assert identification.information[0] == b"Termovar"
    finally:
        master.close()
    raw = IpMaster("tcp", device.port)
    before = poll(raw)
    slave_id = raw.request(1, b"\x11")
    raw.close()
    assert before[0] == b"\x01\x01\x03" and before[4] == b"\x83\x02"

    # SIGUSR1 writes the model and serving goes on; SIGTERM writes it again and ends.
    device.proc.send_signal(signal.SIGUSR1)
    device.wait_for(f"Learned model written to {learned}: 3 units, 19 points\n")
    assert learned.exists()
    device.proc.send_signal(signal.SIGTERM)
    assert device.wait_exit() == -signal.SIGTERM
    assert device.stdout.count(f"Learned model written to {learned}") == 2
    assert list(tmp_path.iterdir()) == [learned]

    check = subprocess.run([kelvro_bin, "--check-model", str(learned)], capture_output=True,
                           text=True, timeout=30)
    assert check.returncode == 0, check.stderr
    assert "vendor: Termovar" in check.stdout and "revision: 5.3" in check.stdout

    replay = start_ip(start_simulator, "tcp", "--model", str(learned))
    raw = IpMaster("tcp", replay.port)
    try:
        # The same values, the writes included...
        assert poll(raw) == before
        assert raw.request(3, struct.pack(">BHH", 3, 4, 1)) == b"\x03\x02" + struct.pack(">H", 321)
        # ...the identification and FC 17 text that were read...
        assert raw.request(1, b"\x11") == slave_id
        reply = raw.request(1, bytes.fromhex("2B 0E 01 00"))
        assert reply[7:] == bytes([0, 8]) + b"Termovar" + bytes([1, 5]) + b"TC-48" + bytes(
            [2, 3]) + b"5.3"
        # ...and exception 02 one past what was polled, and where nothing was.
        for unit, fc, start, count in POLLS[:4]:
            assert raw.request(unit, struct.pack(">BHH", fc, start + count, 1)) == bytes(
                [fc | 0x80, 2])
        assert raw.request(3, struct.pack(">BHH", 3, 10, 1)) == b"\x83\x02"
        assert raw.request(2, struct.pack(">BHH", 1, 0, 1)) == b"\x81\x02"
    finally:
        raw.close()


def test_a_learn_file_that_cannot_be_written_stops_the_start_up(start_simulator, kelvro_bin,
                                                                  tmp_path):
    missing = tmp_path / "no" / "learned.yaml"
    result = subprocess.run([kelvro_bin, "--any-port", "--learn", str(missing)],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr == f"Cannot create a file beside {missing}: No such file or directory!\n"
    assert result.stdout.endswith("Shutting down server.\n")
    assert "Listening" not in result.stdout
    assert not os.path.exists(tmp_path / "no")


def test_learning_in_front_of_a_real_device_plays_it_back(start_simulator, tmp_path):
    """kelvro passes every request on to a device (another kelvro) and learns from the
    device's replies: the model it writes plays that device for those polls."""
    device = start_ip(start_simulator, "tcp", "--model",
                      str(MODELS / "temperature-controller.yaml"))
    learned = tmp_path / "learned.yaml"
    gateway = start_ip(start_simulator, "udp", "--upstream", f"tcp://127.0.0.1:{device.port}",
                       "--learn", str(learned))
    raw = IpMaster("udp", gateway.port)
    try:
        through = poll(raw)
    finally:
        raw.close()
    direct = IpMaster("tcp", device.port)
    try:
        straight = poll(direct)
    finally:
        direct.close()
    # The input registers of unit 2 (the third poll) move with time: the same shape there.
    assert through[2][:2] == straight[2][:2]
    assert through[:2] + through[3:] == straight[:2] + straight[3:]
    gateway.proc.send_signal(signal.SIGUSR1)
    gateway.wait_for(f"Learned model written to {learned}: 3 units")

    replay = start_ip(start_simulator, "tcp", "--model", str(learned))
    raw = IpMaster("tcp", replay.port)
    try:
        assert poll(raw) == through
    finally:
        raw.close()
