"""The README's cookbook for testing a master in CI, scripts/ci-example.sh, run as written
against the program under test, so that the recipe keeps working as the program changes."""
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "ci-example.sh"


def test_ci_example_passes(kelvro_bin):
    if shutil.which("mbpoll") is None or shutil.which("jq") is None:
        pytest.skip("the example needs mbpoll and jq (scripts/deps.sh test)")
    done = subprocess.run(["bash", str(SCRIPT), kelvro_bin], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith("ci-example: all checks passed\n")
