#!/usr/bin/python3
"""Checks that scripts/deps.sh names every Debian package that the tests and benchmarks use.

deps.sh installs without Recommends, so a package that a test needs only because a named
package recommends it is there on one machine and missing on a fresh one (pymodbus's client
imports serial_asyncio, which python3-pymodbus merely recommends). This check finds such a
package on any machine, also on one where everything happens to be installed:

- Python: the imports of every script under tests/, bench/ and fuzz/ (read from their source,
  those inside functions too) are imported here, and every module that this loads, directly
  or not, is traced to its file; files of the standard library and of this repository are
  left out.
- Programs: the commands that the Makefile's test and benchmark targets run (from `make -n`)
  and the programs that those scripts, and the modules of tests/support they import, start
  (shutil.which() arguments and command lists).

Each file is traced to its package with `dpkg -S`. A package passes when deps.sh names it in
the set that the command using it installs (`make test`, `make unit` and the scripts under
tests/ and fuzz/: the test set; `make bench`, `make soak` and bench/: the bench set), when the
Depends or Pre-Depends of a package named there pull it in, recursively, or when it is part of
every Debian system (Essential or Priority required). Exit status 1 with the missing packages
named, 0 when all pass. Run with /usr/bin/python3; takes a few seconds.
"""
import ast
import contextlib
import importlib
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig

REPO = pathlib.Path(__file__).resolve().parents[1]
# For each package set of deps.sh: the folders of the scripts and the Makefile targets that
# run with it installed.
SETS = {
    "test": (("tests", "fuzz"), ("test", "unit", "memcheck", "lint")),
    "bench": (("bench",), ("bench", "soak")),
}
# Words in a command position that are the shell's own, not programs.
SHELL_WORDS = {"cd", "command", "exit", "for", "in", "do", "done", "if", "then", "else", "elif",
               "fi", "while", "until", "case", "esac", "export", "set", "unset", "return",
               "{", "}", "!", "[[", "]]", "exec", "eval", "shift", "true", "false", ":"}
AFTER_WHICH_A_COMMAND = {";", "&&", "||", "|", "&", "(", ")", "then", "else", "do", "if",
                         "elif", "while", "until", "!", "{"}


def stdlib_dirs():
    paths = sysconfig.get_paths()
    return {pathlib.Path(paths[key]).resolve() for key in ("stdlib", "platstdlib")}


def is_under(path, folders):
    return any(folder == path or folder in path.parents for folder in folders)


# ------------------------------------------------------------------------------ Python

def missing_module(message):
    """The module that an import failure names as not found, if any."""
    match = re.search(r"No module named '([^']+)'", message)
    return match.group(1) if match else None


def scripts(folders):
    return sorted(path for folder in folders for path in (REPO / folder).rglob("*.py"))


def with_support_modules(files):
    """The scripts and the shared modules of tests/support that they import: a program that a
    support module starts (openssl for the certificates) runs for its importers' set."""
    support = {path.stem: path for path in (REPO / "tests" / "support").glob("*.py")}
    found = set(files)
    for path in files:
        for name in imports_of(ast.parse(path.read_text(), str(path))):
            if name.split(".")[0] in support:
                found.add(support[name.split(".")[0]])
    return sorted(found)


def local_module_names(files):
    """Names under which the scripts import one another (simulator, run_bench, ...)."""
    names = {path.stem for path in files}
    names |= {path.parent.name for path in files if path.name == "__init__.py"}
    return names


def imports_of(tree):
    """Every module name that the source imports, with `from a import b` also as a.b (b may
    be a submodule)."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module
            yield from (f"{node.module}.{alias.name}" for alias in node.names
                        if alias.name != "*")


def load_imports(files):
    """Imports what the scripts import. Returns (modules loaded by that, import failures as
    [(error, importing files, module not found)])."""
    local = local_module_names(scripts(folder for folders, _ in SETS.values()
                                       for folder in folders))
    wanted = {}
    for path in files:
        for name in imports_of(ast.parse(path.read_text(), str(path))):
            top = name.partition(".")[0]
            if top not in local and top not in sys.stdlib_module_names:
                wanted.setdefault(name, set()).add(path)
    if "pytest" in wanted:
        # `python3 -m pytest` also loads the built-in plugins that importing pytest leaves out.
        wanted["_pytest.config"] = wanted["pytest"]
    before = set(sys.modules)
    failures = {}

    def failed(missing, error, importers):
        message, known = failures.get(missing, (error, set()))
        failures[missing] = (message, known | importers)

    for name in sorted(wanted):
        parent, _, leaf = name.rpartition(".")
        broken = next((known for known in failures if name.startswith(f"{known}.")), None)
        if broken:  # `from broken import x`: one failure, with all who import it
            failed(broken, "", wanted[name])
            continue
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as error:
            # `from package import attribute`: not a submodule, and no fault.
            if parent and error.name == name and hasattr(sys.modules.get(parent), leaf):
                continue
            failed(name, f"{name}: {error}", wanted[name])
        except Exception as error:  # noqa: BLE001  (any failure to import is the finding)
            failed(name, f"{name}: {type(error).__name__}: {error}", wanted[name])
    if "pytest" in wanted and "_pytest.config" in sys.modules:
        for plugin in sys.modules["_pytest.config"].default_plugins:
            try:
                importlib.import_module(f"_pytest.{plugin}")
            except ImportError as error:
                failed(f"_pytest.{plugin}", str(error), wanted["pytest"])
    return [sys.modules[name] for name in sorted(set(sys.modules) - before)], [
        (message, importers, missing_module(message) or name)
        for name, (message, importers) in failures.items()]


def module_files(modules):
    """The files of the loaded modules that come from neither the standard library nor this
    repository, each with the first module that loaded it."""
    skip = stdlib_dirs() | {REPO}
    files = {}
    for module in modules:
        location = getattr(module, "__file__", None)
        if not location:  # built in, or a namespace package
            continue
        path = pathlib.Path(location)
        if not is_under(path.resolve(), skip):
            files.setdefault(str(path), module.__name__)
    return files


# ---------------------------------------------------------------------------- programs

def string_constants(tree):
    """Names bound to a single string anywhere in the module (valgrind = "valgrind")."""
    bound = {}
    for node in ast.walk(tree):
        if (isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant)
                and isinstance(node.value.value, str)):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    bound[target.id] = node.value.value
    return bound


def programs_of(tree):
    """(programs surely meant, programs perhaps meant) by a script: shutil.which() arguments
    are sure; a command list (a literal list or tuple that is a call's first argument or has
    an option among its items) whose first item is a plain word counts where the word is a
    program on this machine."""
    bound = string_constants(tree)
    sure, perhaps = set(), set()
    first_arguments = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Call):
            if (isinstance(node.func, ast.Attribute) and node.func.attr == "which"
                    and node.args and isinstance(node.args[0], ast.Constant)):
                sure.add(node.args[0].value)
            if node.args:
                first_arguments.add(id(node.args[0]))
    for node in ast.walk(tree):
        if not isinstance(node, (ast.List, ast.Tuple)) or not node.elts:
            continue
        head = node.elts[0]
        word = (head.value if isinstance(head, ast.Constant) else
                bound.get(head.id) if isinstance(head, ast.Name) else None)
        if not isinstance(word, str) or not re.fullmatch(r"[\w.+-]+", word) or word[0] == "-":
            continue
        has_option = any(isinstance(item, ast.Constant) and isinstance(item.value, str)
                         and item.value.startswith("-") for item in node.elts[1:])
        if id(node) in first_arguments or has_option:
            perhaps.add(word)
    return sure, perhaps - sure


def make_commands(targets):
    """The command lines that the Makefile's targets would run, from `make -n`."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
    lines = []
    for target in targets:
        done = subprocess.run(["make", "-n", "--no-print-directory", "-C", str(REPO), target],
                              capture_output=True, text=True, env=env)
        if done.returncode == 0:  # a target that this Makefile lacks is skipped
            lines += done.stdout.replace("\\\n", " ").splitlines()
    return lines


def command_words(line):
    """The words of a shell line that name programs: each command's first word, the value
    of a leading assignment (CC=clang), the list of `for tool in ...` and `command -v X`."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    try:
        tokens = list(lexer)
    except ValueError:
        return set()
    words, at_command, index = set(), True, 0
    while index < len(tokens):
        token = tokens[index]
        index += 1
        if token in AFTER_WHICH_A_COMMAND:
            at_command = True
        elif not at_command:
            continue
        elif re.match(r"[A-Za-z_]\w*=", token):
            words.add(token.partition("=")[2])
        elif token == "for" and index + 1 < len(tokens) and tokens[index + 1] == "in":
            index += 2
            while index < len(tokens) and tokens[index] not in (";", "do"):
                words.add(tokens[index])
                index += 1
        elif token == "command" and tokens[index:index + 1] == ["-v"]:
            words.add(tokens[index + 1] if index + 1 < len(tokens) else "")
            at_command = False
        else:
            words.add(token)
            at_command = False
    return {word for word in words if word and "$" not in word and word not in SHELL_WORDS}


def program_paths(sure, perhaps):
    """{path of the program: the word}, and the sure words found nowhere on PATH."""
    found, missing = {}, []
    for word in sorted(sure | perhaps):
        if "/" in word:
            path = word if os.path.isabs(word) else None
        else:
            path = shutil.which(word)
        if path is None:
            if word in sure and "/" not in word:
                missing.append(word)
            continue
        if not is_under(pathlib.Path(path).resolve(), {REPO}):
            found[path] = word
    return found, missing


# ----------------------------------------------------------------------------- packages

def packages_of(paths):
    """{path: package} by `dpkg -S`; a path that no package holds is left out. A path is also
    tried resolved and without the /usr of the merged /usr (dpkg may know it as /bin/...)."""
    owners = {}
    candidates = {}
    for path in paths:
        tries = [path, os.path.realpath(path)]
        tries += [alias[4:] for alias in tries if alias.startswith("/usr/")]
        candidates[path] = list(dict.fromkeys(tries))
    queried = sorted({alias for tries in candidates.values() for alias in tries})
    done = subprocess.run(["dpkg", "-S", *queried], capture_output=True, text=True)
    known = {}
    for line in done.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        names, _, file = line.partition(": ")
        known[file] = names.split(", ")[0].partition(":")[0]
    for path, tries in candidates.items():
        owner = next((known[alias] for alias in tries if alias in known), None)
        if owner:
            owners[path] = owner
    return owners


def dependency_names(field):
    """Package names of a Depends field: each group's first alternative, and the others
    too (one of them may be what satisfies the group on this machine)."""
    groups = []
    for group in filter(None, (part.strip() for part in field.split(","))):
        groups.append([re.split(r"[\s(:]", alternative.strip(), maxsplit=1)[0]
                       for alternative in group.split("|")])
    return groups


def installed_packages():
    """{package: (base system?, dependency groups)} and {virtual name: providers}."""
    done = subprocess.run(
        ["dpkg-query", "-W", "-f",
         "${db:Status-Abbrev}\t${Package}\t${Essential}\t${Priority}\t${Pre-Depends}"
         "\t${Depends}\t${Provides}\n"], capture_output=True, text=True, check=True)
    packages, providers = {}, {}
    for line in done.stdout.splitlines():
        status, name, essential, priority, pre_depends, depends, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        base = essential == "yes" or priority == "required"
        groups = dependency_names(pre_depends) + dependency_names(depends)
        old_base, old_groups = packages.get(name, (False, []))
        packages[name] = (base or old_base, old_groups + groups)
        for group in dependency_names(provides):
            providers.setdefault(group[0], set()).add(name)
    return packages, providers


def apt_dependencies(names):
    """Names that `apt-cache depends --recurse` lists as (Pre)Depends of packages that are
    not installed (a set that this run did not install); empty where apt knows nothing."""
    if not names:
        return set()
    done = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *sorted(names)],
        capture_output=True, text=True)
    return set(re.findall(r"^\s*\|?(?:Pre)?Depends: <?([^\s>:]+)", done.stdout, re.M))


def accepted_packages(named, packages, providers):
    """The packages that a machine has once deps.sh installed the named ones."""
    roots = set(named) | {name for name, (base, _) in packages.items() if base}
    roots |= apt_dependencies({name for name in named if name not in packages})

    def real(name):
        return {name} if name in packages else providers.get(name, set())

    accepted, todo = set(), [name for root in roots for name in real(root)]
    while todo:
        name = todo.pop()
        if name in accepted:
            continue
        accepted.add(name)
        for group in packages[name][1]:
            # apt takes the first alternative; another one counts where it stands in.
            chosen = real(group[0]) or {alt for other in group[1:] for alt in real(other)}
            todo.extend(chosen - accepted)
    return accepted | set(named)


def named_packages(package_set):
    done = subprocess.run(["sh", str(REPO / "scripts" / "deps.sh"), "list", package_set],
                          capture_output=True, text=True, check=True)
    return done.stdout.split()


def guess_package(module):
    """Debian's name for the package of a Python module that is not there, if apt knows it."""
    name = "python3-" + module.partition(".")[0].lower().replace("_", "-")
    known = subprocess.run(["apt-cache", "show", "--no-all-versions", name],
                           capture_output=True, text=True).returncode == 0
    return name if known else None


def relative(paths):
    return ", ".join(sorted(str(path.relative_to(REPO)) for path in paths))


def loaded_python_files(package_set):
    """What importing the imports of a set's scripts loads, in a fresh interpreter (so that
    one set's modules do not hide behind another's): {file: module} and the failures."""
    done = subprocess.run([sys.executable, __file__, "--python-of", package_set],
                          capture_output=True, text=True, check=True)
    found = json.loads(done.stdout)
    failures = [(error, {REPO / path for path in importers}, missing)
                for error, importers, missing in found["failures"]]
    return found["files"], failures


def python_of(package_set):
    """The child's side of loaded_python_files()."""
    with contextlib.redirect_stdout(sys.stderr):  # whatever an import prints stays off the JSON
        modules, failures = load_imports(scripts(SETS[package_set][0]))
    json.dump({"files": module_files(modules),
               "failures": [(error, sorted(str(path.relative_to(REPO)) for path in importers),
                             missing) for error, importers, missing in failures]},
              sys.stdout)
    return 0


def check_set(package_set, packages, providers):
    """The problems of one package set: what its users load or run and it does not bring."""
    folders, targets = SETS[package_set]
    python_files, failures = loaded_python_files(package_set)
    sure, perhaps = set(), set()
    for path in with_support_modules(scripts(folders)):
        found_sure, found_perhaps = programs_of(ast.parse(path.read_text(), str(path)))
        sure |= found_sure
        perhaps |= found_perhaps
    for line in make_commands(targets):
        sure |= command_words(line)
    programs, missing_programs = program_paths(sure, perhaps)

    named = named_packages(package_set)
    owners = packages_of(list(python_files) + list(programs))
    accepted = accepted_packages(named, packages, providers)
    where = f"the {package_set} set of scripts/deps.sh"

    problems = []
    for error, importers, missing in sorted(failures):
        package = guess_package(missing)
        if package is None:
            hint = "no Debian package guessed"
        elif package not in named:
            hint = f"Debian package {package}, which {where} does not name"
        else:
            hint = f"Debian package {package}, named in {where} but not installed"
        problems.append(f"cannot import {error} (imported by {relative(importers)}); {hint}")
    needed = {}
    users = [(path, f"Python module {module}") for path, module in python_files.items()]
    users += [(path, f"program {word}") for path, word in programs.items()]
    for path, user in users:
        package = owners.get(path)
        if package is None:
            problems.append(f"{user} ({path}) comes from no Debian package")
        else:
            needed.setdefault(package, set()).add(user)
    for word in missing_programs:
        problems.append(f"program {word} is not installed")
    for package in sorted(set(needed) - accepted):
        by = sorted(needed[package])
        shown = ", ".join(by[:3]) + (f" and {len(by) - 3} more" if len(by) > 3 else "")
        problems.append(f"package {package} is not named in {where} (needed for {shown})")
    summary = (f"{package_set}: {len(python_files)} Python module files and {len(programs)} "
               f"programs from {len(needed)} packages")
    return summary, problems


def main():
    if sys.argv[1:2] == ["--python-of"]:
        return python_of(sys.argv[2])
    packages, providers = installed_packages()
    summaries, problems = [], []
    for package_set in SETS:
        summary, found = check_set(package_set, packages, providers)
        summaries.append(summary)
        problems += found
    if problems:
        print("check_deps: scripts/deps.sh misses what the tests or benchmarks use:",
              file=sys.stderr)
        for problem in problems:
            print(f"  {problem}", file=sys.stderr)
        return 1
    print(f"check_deps: {'; '.join(summaries)}: all installed by scripts/deps.sh.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
