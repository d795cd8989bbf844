"""The Debian package of `make package` and the bash completion it installs.

The package is built once per run by `make package` (the release tree build/, rebuilt only
where sources changed, then cpack). Its control data must carry the project's version and
exactly the packages that hold the libraries the installed program loads; its files must be
the repository's (the device models of models/ among them); it must install into a scratch
root, run there, and go away without a trace.
The completion is sourced into a plain bash and called as bash calls it on <Tab>.
"""
import gzip
import os
import pathlib
import re
import shlex
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
COMPLETION = REPO / "packaging" / "kelvro.bash-completion"
FILES = {
    "./usr/bin/kelvro",
    "./usr/share/man/man1/kelvro.1.gz",
    "./usr/share/doc/kelvro/README.md.gz",
    "./usr/share/doc/kelvro/copyright",
    "./usr/share/bash-completion/completions/kelvro",
    "./usr/lib/systemd/system/kelvro@.service",
    "./usr/share/doc/kelvro/example.conf",
}
# Every file of models/, as shipped: the device models and the CSV one of them reads.
MODELS = sorted(path.name for path in (REPO / "models").iterdir())
FILES |= {f"./usr/share/kelvro/models/{name}" for name in MODELS}


def run(args, timeout=60, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.fixture(scope="module")
def package():
    # The make of `make test` may be our ancestor: its jobserver is not ours to use.
    env = {key: value for key, value in os.environ.items()
           if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
    built = run(["make", "--no-print-directory", "-C", str(REPO), "package"], timeout=900,
                env=env)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    version = re.search(r"project\(kelvro VERSION ([\d.]+)",
                        (REPO / "CMakeLists.txt").read_text()).group(1)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    path = REPO / "build" / f"kelvro_{version}_{arch}.deb"
    assert path.exists(), built.stdout[-2000:]
    return path, version, arch


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    done = run(["dpkg-deb", "-x", str(package[0]), str(root)])
    assert done.returncode == 0, done.stderr
    return root


def field(deb, name):
    return run(["dpkg-deb", "--field", str(deb), name]).stdout.strip()


def test_control_fields(package):
    deb, version, arch = package
    assert {name: field(deb, name) for name in
            ("Package", "Version", "Architecture", "Section", "Priority")} == {
        "Package": "kelvro", "Version": version, "Architecture": arch,
        "Section": "net", "Priority": "optional"}
    # The completion file does nothing without bash-completion; the web page draws its
    # trend with Debian's Chart.js and does without it.
    assert field(deb, "Recommends") == "bash-completion, libjs-chart.js"
    assert re.fullmatch(r".+ <[^@\s]+@[^@\s]+>", field(deb, "Maintainer"))
    summary, _, body = field(deb, "Description").partition("\n")
    assert summary == "Modbus diagnostic slave simulator" and "Modbus master" in body


def test_depends_are_the_packages_of_the_loaded_libraries(package, unpacked):
    # What the installed program links (its NEEDED entries; what those load in turn is their
    # packages' business), traced to the packages that hold it: the Depends must name exactly
    # those (with versions), no more and no less.
    program = str(unpacked / "usr/bin/kelvro")
    linked = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                            run(["readelf", "-d", program]).stdout))
    loaded = run(["ldd", program]).stdout
    libraries = [path for name, path in re.findall(r"^\s*(\S+) => (/\S+)", loaded, re.M)
                 if name in linked]
    assert libraries, loaded
    # dpkg knows a library by one of its names: as ldd found it, resolved, or without the
    # /usr of the merged /usr. Each library must be known by one of them.
    needed = set()
    for path in libraries:
        names = {path, os.path.realpath(path)}
        names |= {name[4:] for name in names if name.startswith("/usr/")}
        owners = run(["dpkg", "-S", *sorted(names)]).stdout
        assert owners, f"no package holds {path}"
        needed |= {line.split(":")[0] for line in owners.splitlines()}
    depends = field(package[0], "Depends")
    assert {re.match(r"[\w.+-]+", item.strip()).group() for item in depends.split(",")} == needed
    assert all(re.fullmatch(r"[\w.+-]+ \(>= [^)]+\)", item.strip())
               for item in depends.split(",")), depends


def test_contents_are_the_repository_files(package, unpacked):
    listing = run(["dpkg-deb", "--contents", str(package[0])]).stdout.splitlines()
    files = {line.split()[-1]: line.split()[:2] for line in listing if not line.startswith("d")}
    assert set(files) == FILES
    assert all(owner == "root/root" for _, owner in files.values())
    assert files["./usr/bin/kelvro"][0] == "-rwxr-xr-x"

    assert gzip.decompress((unpacked / "usr/share/man/man1/kelvro.1.gz").read_bytes()) == \
        (REPO / "kelvro.1").read_bytes()
    assert gzip.decompress((unpacked / "usr/share/doc/kelvro/README.md.gz").read_bytes()) == \
        (REPO / "README.md").read_bytes()
    assert (unpacked / "usr/share/bash-completion/completions/kelvro").read_bytes() == \
        COMPLETION.read_bytes()
    for shipped, source in (("usr/lib/systemd/system/kelvro@.service", "kelvro@.service"),
                            ("usr/share/doc/kelvro/example.conf", "example.conf")):
        assert (unpacked / shipped).read_bytes() == (REPO / "packaging" / source).read_bytes()
    for name in MODELS:
        assert (unpacked / "usr/share/kelvro/models" / name).read_bytes() == \
            (REPO / "models" / name).read_bytes(), name
    # Stripped: no symbol table left in the shipped program.
    assert ".symtab" not in run(["readelf", "-S", str(unpacked / "usr/bin/kelvro")]).stdout

    version = run([str(unpacked / "usr/bin/kelvro"), "--version"])
    assert version.returncode == 0
    assert version.stdout.startswith(f"kelvro {package[1]} ")
    # The installed models read as installed: the meter finds its CSV next to it.
    for name in MODELS:
        if name.endswith(".yaml"):
            checked = run([str(unpacked / "usr/bin/kelvro"), "--check-model",
                           str(unpacked / "usr/share/kelvro/models" / name)])
            assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="dpkg installs only as root")
def test_dpkg_install_and_remove_in_a_scratch_root(package, tmp_path):
    # A root of its own with an empty package database: the machine's stays untouched. The
    # libraries of Depends are not in that database, hence --force-depends.
    admin = tmp_path / "var/lib/dpkg"
    (admin / "info").mkdir(parents=True)
    (admin / "updates").mkdir()
    (admin / "status").touch()
    dpkg = ["dpkg", f"--root={tmp_path}", "--force-depends"]

    installed = run([*dpkg, "-i", str(package[0])])
    assert installed.returncode == 0, installed.stderr
    status = run(["dpkg-query", f"--admindir={admin}", "-W", "-f", "${Status} ${Version}",
                  "kelvro"]).stdout
    assert status == f"install ok installed {package[1]}"
    version = run([str(tmp_path / "usr/bin/kelvro"), "--version"])
    assert version.stdout.startswith(f"kelvro {package[1]} ")

    removed = run([*dpkg, "-r", "kelvro"])
    assert removed.returncode == 0, removed.stderr
    left = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*")
                  if admin not in path.parents and path != admin)
    assert left == ["var", "var/lib"]


# --------------------------------------------------------------------- bash completion

def complete(*words):
    """What the completion offers with the cursor at the end of the last word."""
    script = (f"source {shlex.quote(str(COMPLETION))}\n"
              f"COMP_WORDS=(kelvro {' '.join(shlex.quote(word) for word in words)})\n"
              "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
              "_kelvro\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    done = run(["bash", "--norc", "--noprofile", "-c", script])
    assert done.returncode == 0 and done.stderr == "", done.stderr
    return set(filter(None, done.stdout.split("\n")))


def test_completion_offers_every_option_of_the_usage_screen(kelvro_bin):
    usage = run([kelvro_bin, "--help"]).stdout
    options = set(re.findall(r"^(-\w) ", usage, re.M)) | set(re.findall(r"^(--[\w-]+)", usage, re.M))
    assert len(options) > 20
    assert complete("-") == options | {"-h", "--help", "--version"}
    # The fixed value words of the screen ("-m ascii", "-p none"): offered after their option.
    for letter in "mp":
        words = set(re.findall(rf"^-{letter} ([a-z]+) ", usage, re.M))
        assert words and complete(f"-{letter}", "") == words, letter


@pytest.mark.parametrize("words, offered", [
    (["-m", "a"], {"ascii"}),
    (["-mr"], {"-mrtu"}),
    (["-b", "1"], {"19200", "115200"}),
    # bash splits "--trace-format=j" at '=' (COMP_WORDBREAKS); without that split it is one word.
    (["--trace-format", "=", ""], {"text", "json"}),
    (["--trace-format", "=", "j"], {"json"}),
    (["--trace-format=t"], {"--trace-format=text"}),
    (["--gat"], {"--gateway-exceptions"}),
    (["-a", "5", "-o", ""], set()),
    # No serial port for the IP transports.
    (["-m", "tcp", ""], set()),
    (["-m", "udp", "-p", "5020", "/dev/tt"], set()),
    # After "--" a dash is the serial port's business, not an option.
    (["--", "-"], set()),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_completion_of_values(words, offered):
    assert complete(*words) == offered


def test_completion_of_files_and_serial_ports(tmp_path):
    (tmp_path / "values.txt").touch()
    (tmp_path / "vendor.img").touch()
    prefix = str(tmp_path / "v")
    both = {str(tmp_path / "values.txt"), str(tmp_path / "vendor.img")}
    for words in (["--load", prefix], ["--image", prefix], ["--trace", "=", prefix],
                  ["--apply", prefix], ["--model", prefix], ["--check-model", "=", prefix],
                  ["--port-file", prefix]):
        assert complete(*words) == both, words
    assert complete(f"--trace={tmp_path}/va") == {f"--trace={tmp_path}/values.txt"}
    # "--trace" binds its file only with '=': the next word is the serial port.
    assert complete("--trace", prefix) == both

    # The serial port: serial lines of /dev, without the consoles; a path for anything else.
    serial = {str(path) for path in pathlib.Path("/dev").glob("tty*")
              if re.fullmatch(r"tty\D.*", path.name)}
    assert complete("") == complete("-b", "9600", "") == serial
    assert complete("-m", "rtu", prefix) == both
