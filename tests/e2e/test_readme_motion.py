"""The README's example of values that move, run as pasted: its model file, kelvro's
command line and mbpoll's reads. What mbpoll prints must have the shape the README shows,
and every value, the README's and the one read, must lie where its behaviour allows."""
import re
import shlex
import shutil
import subprocess

import pytest

from readme import code_blocks, section, subsection
from simulator import LISTENING, Simulator, free_port

EXAMPLE = subsection(section("Device models"), "Values that move")
BLOCKS = code_blocks(EXAMPLE, 4)
MODEL_FILE = "moving-pump.yaml"

# The values mbpoll prints, in order: voltage (0.1 V), level (0.1 %), noise (0.01), speed,
# hours, polls; running just after the start (0, unless the machine took 2 s to read it),
# then 2 s later.
BOUNDS = [(2280, 2320), (200, 800), (-50, 50), (0, 1450), (18250, 18251), (1, 1),
          (0, 1), (1, 1)]


def block(start):
    """The first code block that starts with `start`, and the one after it."""
    at = next(i for i, text in enumerate(BLOCKS) if text.startswith(start))
    return BLOCKS[at], BLOCKS[at + 1] if at + 1 < len(BLOCKS) else ""


def mbpoll_lines(text):
    """mbpoll's lines without its banner: (label, value), value a number for a register or
    bit (a negative one as mbpoll gives it in brackets), else the rest of the line."""
    lines = []
    for label, rest in re.findall(r"^(\[\d+\]:|-- Polling slave \d+\.\.\.|Written)[ \t]*(.*)$",
                                  text, re.M):
        if label.startswith("["):
            number = re.fullmatch(r"\d+(?: \((-\d+)\))?", rest.strip())
            assert number, rest
            rest = int(number.group(1) or number.group(0).split()[0])
        lines.append((label, rest))
    return lines


def start_example(kelvro_bin, tmp_path):
    """Writes the model as the README's block does and starts kelvro by its command line,
    at a free port; the simulator and its port."""
    model, _ = block("cat > ")
    *writing, command = model.strip().split("\n")
    subprocess.run(["bash", "-c", "\n".join(writing)], cwd=tmp_path, check=True, timeout=10)
    assert (tmp_path / MODEL_FILE).exists()
    port = free_port()
    args = shlex.split(command.replace("5020", str(port)))
    assert args[0] == "kelvro"
    sim = Simulator(kelvro_bin, args[1:], cwd=tmp_path)
    sim.wait_for(LISTENING)
    return sim, port


@pytest.mark.skipif(not shutil.which("mbpoll"), reason="needs mbpoll")
def test_the_moving_pump_reads_as_the_readme_shows(kelvro_bin, tmp_path):
    sim, port = start_example(kelvro_bin, tmp_path)
    try:
        commands, printed = block("mbpoll ")
        done = subprocess.run(["bash", "-c", commands.replace("5020", str(port))],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60)
    finally:
        sim.stop()
    assert done.returncode == 0, done.stdout
    assert "Model seed: 7\n" in sim.stdout
    shown, read = mbpoll_lines(printed), mbpoll_lines(done.stdout)
    assert [label for label, _ in read] == [label for label, _ in shown], done.stdout
    numbers = [(a, b) for (label, a), (_, b) in zip(shown, read) if label.startswith("[")]
    assert len(numbers) == len(BOUNDS)
    for (low, high), (readme, got) in zip(BOUNDS, numbers):
        assert low <= readme <= high and low <= got <= high, (readme, got, (low, high))


def test_the_readme_csv_columns_and_error_are_what_kelvro_reads(kelvro_bin, tmp_path):
    csv, _ = block("name,reference,type")
    (tmp_path / "points.csv").write_text(csv)
    (tmp_path / "csv.yaml").write_text(
        "addresses: reference\ndevices:\n  - units: 1\n    points_csv: points.csv\n")
    run = subprocess.run([kelvro_bin, "--check-model", "csv.yaml"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=10)
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    assert "moves: sine min=228 max=232 period=60\n" in run.stdout
    assert "on write: when=1 running=1 after=2; when=0 running=0\n" in run.stdout

    # The example's model without the voltage's period= stops as the README shows.
    model, _ = block("cat > ")
    *writing, _ = model.strip().split("\n")
    script = "\n".join(writing).replace("period=60}", "}", 1)
    subprocess.run(["bash", "-c", script], cwd=tmp_path, check=True, timeout=10)
    message, _ = block(f"{MODEL_FILE}:")
    run = subprocess.run([kelvro_bin, "--model", MODEL_FILE, "-p", str(free_port())],
                         cwd=tmp_path, capture_output=True, text=True, timeout=10)
    assert run.returncode == 1
    assert run.stderr + run.stdout.split("\n\n")[-1] == message, (run.stderr, run.stdout)
