"""What gets shipped besides the program: the manual page and the install rules.

The manual page must format without a single warning, and it must document exactly the
options that the program's usage screen lists (plus -h, --help and --version), so that an
option added to or dropped from the command line cannot leave the page behind. The install
test runs the install step of the already built tree into a scratch prefix; it builds
nothing.
"""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
MAN_PAGE = REPO / "kelvro.1"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


def man_section(name):
    """The roff source of one .SH section of the page, up to the next one."""
    text = MAN_PAGE.read_text()
    match = re.search(rf"^\.SH {name}\n(.*?)(?=^\.SH |\Z)", text, re.S | re.M)
    assert match, f"no {name} section in {MAN_PAGE.name}"
    return match.group(1)


@pytest.mark.parametrize(
    "command",
    [
        # -ww turns on every groff warning; they all go to standard error.
        ["groff", "-ww", "-man", "-Tutf8", "-z"],
        # mandoc reports warnings and errors; its style hints are not faults.
        ["mandoc", "-T", "lint", "-W", "warning"],
    ],
    ids=["groff", "mandoc"],
)
def test_man_page_formats_without_warnings(command):
    if shutil.which(command[0]) is None:
        pytest.skip(f"{command[0]} is not installed")
    result = run(command + [str(MAN_PAGE)])
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_man_page_documents_exactly_the_options_of_the_usage_screen(kelvro_bin):
    usage = run([kelvro_bin, "--help"]).stdout
    # "-m ascii      Modbus ASCII protocol": the option letter and its value word.
    usage_options = re.findall(r"^-(\S) (\S+)", usage, re.M)
    assert usage_options, "no options found on the usage screen"
    expected = {f"-{letter}" for letter, _ in usage_options} | {"-h", "--help", "--version"}
    # The extended options: "--trace[=FILE]   ..." under their own heading.
    expected |= set(re.findall(r"^(--[\w-]+)", usage, re.M))

    options = man_section("OPTIONS")
    documented = set()
    for tag in re.findall(r"^\.TP\n(.*)$", options, re.M):
        documented |= {"--" + word.replace("\\-", "-")
                       for word in re.findall(r"\\-\\-(\w+(?:\\-\w+)*)", tag)}
        documented |= {f"-{letter}" for letter in re.findall(r"(?<!\\-)\\-(\w)\b", tag)}
    assert documented == expected

    # The fixed value words (protocols and parities) must be explained as well.
    words = {word for _, word in usage_options if word != "#"}
    bold = re.compile(r"\\fB(\w+)\\fR|^\.B (\w+)$", re.M)
    assert words <= {a or b for a, b in bold.findall(options)}


def test_man_page_names_the_program_version(kelvro_bin):
    # "kelvro 3.4 - Vantrel(tm) ..." on the first banner line.
    name, version = run([kelvro_bin, "--version"]).stdout.split()[:2]
    title = MAN_PAGE.read_text().splitlines()[0]
    assert f'"{name} {version}"' in title


def test_install_puts_program_man_page_and_models_in_place(kelvro_bin, tmp_path):
    build_dir = pathlib.Path(os.environ.get("KELVRO_BUILD_DIR") or pathlib.Path(kelvro_bin).parent)
    if not (build_dir / "cmake_install.cmake").exists() or shutil.which("cmake") is None:
        pytest.skip(f"{build_dir} is not a CMake build tree")
    result = run(["cmake", "--install", str(build_dir), "--prefix", str(tmp_path)])
    assert result.returncode == 0, result.stderr

    program = tmp_path / "bin" / "kelvro"
    man_page = tmp_path / "share" / "man" / "man1" / "kelvro.1"
    assert os.access(program, os.X_OK)
    assert run([str(program), "--version"]).stdout.startswith("kelvro ")
    assert man_page.read_bytes() == MAN_PAGE.read_bytes()
    # The service unit and the example of its options file.
    assert (tmp_path / "lib" / "systemd" / "system" / "kelvro@.service").read_bytes() == \
        (REPO / "packaging" / "kelvro@.service").read_bytes()
    assert (tmp_path / "share" / "doc" / "kelvro" / "example.conf").read_bytes() == \
        (REPO / "packaging" / "example.conf").read_bytes()
    models = REPO / "models"
    installed = tmp_path / "share" / "kelvro" / "models"
    assert sorted(path.name for path in installed.iterdir()) == \
        sorted(path.name for path in models.iterdir())
    assert all((installed / path.name).read_bytes() == path.read_bytes()
               for path in models.iterdir())
