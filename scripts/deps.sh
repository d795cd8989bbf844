#!/bin/sh
# Installs the Debian packages that a build needs, or says how to.
# Usage: scripts/deps.sh build|test|bench
set -eu
case "${1:-build}" in
  build) pkgs="cmake ninja-build g++ make" ;;
  test)  pkgs="cmake ninja-build g++ make clang libclang-rt-14-dev libgtest-dev libgmock-dev python3-pytest python3-pymodbus python3-serial socat mbpoll groff-base mandoc clang-tidy cppcheck valgrind" ;;
  bench) pkgs="cmake ninja-build g++ make pkg-config libbenchmark-dev libmodbus-dev python3 python3-pymodbus" ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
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
