"""Values that move between requests: a reaction delayed by a write takes effect at its
time although no master asks for the unit, and with --image the moving values are written
into the image once per second, so that another process mapping it sees them move. Time
is checked by shape and bounds only."""
import struct
import time

import pytest

from simulator import IpMaster, start_ip

ARRAY_SIZE = 2 * 65536
IMAGE_UNIT = 1
COILS, INPUT = 0, 2

MODEL = """addresses: wire
devices:
  - units: 1
    points:
      - {name: ramp, address: 0, table: input_registers, type: u16,
         behaviour: ramp from=0 to=60000 period=30}
      - {name: reads, address: 1, table: input_registers, type: u16,
         behaviour: counter step=1 per=read}
      - {name: start, address: 0, table: coils, type: bool, access: rw,
         on_write: when=1 running=1 after=0.5}
      - {name: running, address: 1, table: coils, type: bool}
"""


def word_at(path, array, address):
    """A word of unit 1 in the image (the layout of test_model_images.py)."""
    with open(path, "rb") as f:
        f.seek(4096 + IMAGE_UNIT * 5 * ARRAY_SIZE + array * ARRAY_SIZE + 2 * address)
        return struct.unpack("<H", f.read(2))[0]


@pytest.fixture
def image_served(start_simulator, tmp_path):
    def start(protocol):
        path = tmp_path / "timer.yaml"
        path.write_text(MODEL)
        image = tmp_path / "timer.img"
        sim = start_ip(start_simulator, protocol, "--model", str(path), "--image", str(image))
        return image, IpMaster(protocol, sim.port)
    return start


@pytest.mark.parametrize("protocol", ["tcp", "udp"])
def test_a_delayed_reaction_lands_at_its_time_without_a_master_asking(image_served, protocol):
    image, master = image_served(protocol)
    written = time.monotonic()
    assert master.request(1, bytes.fromhex("05 0000 ff00")) == bytes.fromhex("05 0000 ff00")
    # Nobody asks for unit 1 again: only the server's own wait can apply the reaction.
    while word_at(image, COILS, 1) == 0:
        assert time.monotonic() - written < 3
        time.sleep(0.02)
    assert time.monotonic() - written >= 0.5
    master.close()


def test_the_image_shows_moving_values_once_per_second_without_reads(image_served):
    image, master = image_served("tcp")
    master.close()
    seen = []
    end = time.monotonic() + 3.2
    while time.monotonic() < end:
        value = word_at(image, INPUT, 0)
        if not seen or seen[-1][1] != value:
            seen.append((time.monotonic(), value))
        time.sleep(0.02)
    values = [value for _, value in seen]
    assert values == sorted(values) and len(values) >= 3, seen  # the ramp rises, refreshed
    gaps = [b[0] - a[0] for a, b in zip(seen[1:], seen[2:])]
    assert all(gap > 0.5 for gap in gaps), seen  # about once per second, not on every wait
    assert word_at(image, INPUT, 1) == 0  # a refresh is not a read of a per-read counter
