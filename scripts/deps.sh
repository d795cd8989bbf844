#!/bin/sh
# Installs the Debian packages that a build needs, or says how to.
# Usage: scripts/deps.sh build|test|bench|package
#        scripts/deps.sh list SET...   (prints the names of the sets, for scripts/check_deps.py)
#
# Installs go without Recommends, so every package that a test or a benchmark uses is named
# here, even one that another named package merely recommends: pymodbus's client module
# imports serial_asyncio, which python3-pymodbus only recommends. scripts/check_deps.py,
# part of `make test`, finds what the tests and benchmarks load and run and fails when a
# package of it is neither named here nor pulled in by the Depends of one that is.
set -eu
# libssl-dev: OpenSSL 3, which MODBUS/TCP Security (-m tls) is built on; libyaml-cpp-dev: the
# YAML reader of the device model files.
# --http serves its API with Debian's cpp-httplib (a shared library found by pkg-config) and
# reads and writes its JSON with nlohmann-json.
build_pkgs="cmake ninja-build g++ make pkg-config libssl-dev libyaml-cpp-dev libcpp-httplib-dev
  nlohmann-json3-dev"
# The unit tests (clang with its sanitizer runtime, GoogleTest), the end-to-end tests (pytest,
# pymodbus, socat, mbpoll, the man page checkers, dpkg-shlibdeps for the package, curl and jq
# for the CI example), memcheck (valgrind), lint (clang-tidy, clang-format, cppcheck) and the openssl
# command that makes the certificates of the MODBUS/TCP Security tests; systemd-analyze
# (systemd) verifies the service unit; /metrics is read by the Prometheus format's parser
# (python3-prometheus-client) and scraped by a Prometheus server. The web page is tested in
# headless Chromium driven by Selenium, with the chart library it serves (libjs-chart.js, read
# at run time, so the build does not need it).
test_pkgs="$build_pkgs clang libclang-rt-14-dev libgtest-dev libgmock-dev python3 python3-pytest
  python3-pymodbus python3-serial python3-serial-asyncio socat mbpoll groff-base mandoc
  clang-tidy clang-format cppcheck valgrind dpkg-dev curl jq openssl systemd python3-prometheus-client
  prometheus chromium chromium-driver python3-selenium libjs-chart.js"
# `make package`: dpkg-shlibdeps computes the package's Depends.
package_pkgs="$build_pkgs dpkg-dev"
# The micro-benchmarks, the libmodbus reference server, the Python drivers, the cost
# counts (instructions with valgrind's callgrind, system calls with strace), the openssl
# command that makes the certificates of the MODBUS/TCP Security benchmark and socat, which
# joins the pseudo-terminals of the pass-through's serial line.
bench_pkgs="$build_pkgs pkg-config libbenchmark-dev libmodbus-dev python3 python3-pymodbus
  python3-serial-asyncio valgrind strace openssl socat"

case "${1:-build}" in
  build) pkgs=$build_pkgs ;;
  test)  pkgs=$test_pkgs ;;
  bench) pkgs=$bench_pkgs ;;
  package) pkgs=$package_pkgs ;;
  list)
    shift
    for set in "$@"; do
      case "$set" in
        build) echo $build_pkgs ;;
        test)  echo $test_pkgs ;;
        bench) echo $bench_pkgs ;;
        package) echo $package_pkgs ;;
        *) echo "$0: no package set $set" >&2; exit 2 ;;
      esac
    done
    exit 0 ;;
  *) echo "usage: $0 build|test|bench|package | list SET..." >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y$missing" >&2
  exit 1
fi
