"""The README's cookbook for testing a master in CI, scripts/ci-example.sh, run as written
against the program under test, so that the recipe keeps working as the program changes."""
import pathlib
import shutil
import subprocess

import pytest

from readme import code_blocks, section

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "ci-example.sh"


def test_ci_example_passes(kelvro_bin):
    if any(shutil.which(tool) is None for tool in ("mbpoll", "curl", "jq")):
        pytest.skip("the example needs mbpoll, curl and jq (scripts/deps.sh test)")
    done = subprocess.run(["bash", str(SCRIPT), kelvro_bin], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith("ci-example: all checks passed\n")


def readme_steps():
    """The code blocks of the README's "Testing a master in CI" steps, in order."""
    return code_blocks(section("Testing a master in CI"), 7)


def test_readme_steps_work_as_pasted_and_show_what_they_print(kelvro_bin, tmp_path):
    if shutil.which("mbpoll") is None or shutil.which("jq") is None:
        pytest.skip("the steps need mbpoll and jq (scripts/deps.sh test)")
    seed, start, master, trace = readme_steps()
    (tmp_path / "kelvro").symlink_to(kelvro_bin)
    (tmp_path / "seed.txt").write_text(seed)
    # The counters line comes when the cycle after the signal ends: wait for it as the
    # script does, where a person would look again.
    trace = trace.replace("kill -USR1 $pid\n", "kill -USR1 $pid\n"
                          "for i in $(seq 50); do grep -q COUNTERS trace.json && break; sleep 0.1; done\n")
    script = (f'set -u\ncd "{tmp_path}"\nexport PATH="{tmp_path}:$PATH"\n'
              f"{start}{{\n{master}}} >/dev/null 2>&1\n{trace}kill $pid\nwait $pid\n")
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    expected = [line.split("# ", 1)[1].strip() for line in trace.splitlines()
                if line.startswith(("jq", "#")) and "# " in line]
    printed = [line for line in done.stdout.splitlines() if line.startswith(("[", "{")) or
               line.isdigit()]
    assert printed == expected, done.stdout + done.stderr
    assert done.returncode == 143
