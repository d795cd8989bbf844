import subprocess


def test_binary_runs(kelvro_bin):
    subprocess.run([kelvro_bin], timeout=10, check=False)
