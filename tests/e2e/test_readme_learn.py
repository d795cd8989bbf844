"""The README's examples of --learn and --clone, run as pasted in a shell (at free ports, with
this build's kelvro first on PATH): what they print must be what the README shows, but for
the values that move and the time taken."""
import os
import re
import shutil
import subprocess

import pytest

from readme import README, code_blocks, section
from simulator import free_port

BLOCKS = code_blocks(section("Learn and clone"), 4)


def run_block(start, kelvro_bin, tmp_path):
    """Runs the first block that starts with `start` in bash, in tmp_path beside the shipped
    models; its output and the README block after it."""
    at = next(i for i, text in enumerate(BLOCKS) if text.startswith(start))
    script = BLOCKS[at]
    for port in ("5020", "5021"):
        script = script.replace(port, str(free_port()))
    (tmp_path / "models").symlink_to(README.parent / "models")
    env = dict(os.environ, PATH=f"{os.path.dirname(kelvro_bin)}:{os.environ['PATH']}")
    result = subprocess.run(["bash", "-c", script], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=120)
    return result, BLOCKS[at + 1]


@pytest.mark.skipif(not shutil.which("mbpoll"), reason="needs mbpoll")
def test_the_learn_example(kelvro_bin, tmp_path):
    result, shown = run_block("kelvro --model models/temperature-controller.yaml -p 5020 --learn",
                              kelvro_bin, tmp_path)
    assert result.returncode == 0, result.stderr
    report = result.stdout[result.stdout.index("Model learned.yaml"):]
    value = re.compile(r"value \d+")
    for line in shown.splitlines():
        if line != "...":
            assert value.sub("value N", line) in value.sub("value N", report)
    assert "    4             hr_4                 u16 AB         rw  value 300\n" in report


@pytest.mark.skipif(not shutil.which("mbpoll"), reason="needs mbpoll")
def test_the_clone_example(kelvro_bin, tmp_path):
    result, shown = run_block("kelvro --model models/temperature-controller.yaml -p 5020 >",
                              kelvro_bin, tmp_path)
    assert result.returncode == 0, result.stderr
    said = re.sub(r"\d+\.\d s", "T s", re.sub(r"127.0.0.1:\d+", "127.0.0.1:P", result.stderr))
    assert re.sub(r"\d+\.\d s", "T s", shown.replace("5020", "P")) in said
    # The clone's registers, then its refusal where the original refuses.
    assert re.search(r"\[1\]:\s+1800\n\[2\]:\s+2000\n\[3\]:\s+1500\n\[4\]:\s+120\n", result.stdout)
    assert result.stderr.count("Illegal data address") == 1
