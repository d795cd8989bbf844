# Front door for the quick start: `make run` and `make test`.
# The CMake trees live in build/ (release), build-test/ (clang, sanitizers, fuzzers)
# and build-bench/ (release with benchmarks).

ARGS ?= -p 5020
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all build run test bench install package clean

all: build

build:
	@scripts/deps.sh build
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRO_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/kelvro $(ARGS)

# scripts/check_deps.py fails when a test or benchmark loads or runs something from a Debian
# package that scripts/deps.sh neither names nor pulls in (a few seconds).
test:
	@scripts/deps.sh test
	/usr/bin/python3 scripts/check_deps.py
	CC=clang CXX=clang++ cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKELVRO_SANITIZE=ON -DKELVRO_FUZZ=ON -DKELVRO_TESTS=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory memcheck
	$(MAKE) --no-print-directory lint

# The unit tests alone, for the inner loop: builds only their binary in build-test/ (the
# configuration of `make test`: keep the two alike) and runs it. Pass GoogleTest options in
# UNIT_ARGS, such as UNIT_ARGS=--gtest_filter='RtuSlave*'.
.PHONY: unit
unit:
	@scripts/deps.sh test
	CC=clang CXX=clang++ cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKELVRO_SANITIZE=ON -DKELVRO_FUZZ=ON -DKELVRO_TESTS=ON
	cmake --build build-test -j $(JOBS) --target kelvro_tests
	./build-test/tests/kelvro_tests --gtest_brief=1 $(UNIT_ARGS)

# Micro-benchmarks (when any are built) with a short minimum time each, then the load
# benchmark over 127.0.0.1: kelvro (plain, with --image, with the trace) against a floor
# server per transport (canned replies, kelvro's system calls) and the libmodbus reference
# server, pipelined writes, a unit delayed by a --fault rule, --http under HTTP load (paced
# clients and event streams) against no --http, and the user-space instructions
# (valgrind's callgrind) and system calls (strace) per request at one connection; without
# valgrind or strace those counts are skipped with the line that installs them (about 6
# minutes in all; see bench/README.md).
bench:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRO_TESTS=OFF -DKELVRO_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@if [ -x build-bench/bench/kelvro_micro_bench ]; then \
	  ./build-bench/bench/kelvro_micro_bench --benchmark_min_time=0.1; \
	else echo "No micro-benchmarks built."; fi
	/usr/bin/python3 bench/run_bench.py --build-dir build-bench
	/usr/bin/python3 bench/rtu_pty_bench.py --kelvro build-bench/kelvro

# Soak: 60 s of closed-loop load on MODBUS/TCP next to clients that churn connections, send
# malformed ADUs and stall mid-request; every load connection must stay served, and the
# server's descriptors and memory must come back to where they were (about 65 s).
.PHONY: soak
soak:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRO_TESTS=OFF -DKELVRO_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target kelvro kelvro_loadgen
	/usr/bin/python3 bench/soak.py --build-dir build-bench

# ThreadSanitizer over the HTTP API's end-to-end tests (the API, its control, the metrics,
# the web page, and the pass-through's device leg seen through the trace stream and the
# metrics), where HTTP threads and the Modbus thread share the tables: a tree of
# its own with only the program built (about 4 minutes at -j2), and any report fails the run.
.PHONY: tsan
tsan:
	@scripts/deps.sh test
	CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKELVRO_TSAN=ON -DKELVRO_TESTS=OFF
	cmake --build build-tsan -j $(JOBS) --target kelvro
	KELVRO_TSAN_BIN=$(CURDIR)/build-tsan/kelvro KELVRO_BIN=$(CURDIR)/build-test/kelvro \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/test_http_api.py \
	  tests/e2e/test_http_control.py tests/e2e/test_http_metrics.py tests/e2e/test_web_page.py \
	  "tests/e2e/test_upstream.py::test_the_trace_shows_both_legs_and_the_metrics_count_them"

# valgrind memcheck over a short end-to-end run of every transport (about 20 s after the
# build). It has a plain tree of its own: valgrind and the sanitizers of build-test/ do
# not mix.
.PHONY: memcheck
memcheck:
	@scripts/deps.sh test
	cmake -S . -B build-memcheck -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRO_TESTS=OFF
	cmake --build build-memcheck -j $(JOBS) --target kelvro
	/usr/bin/python3 tests/memcheck/memcheck.py --build-dir build-memcheck

install: build
	cmake --install build --prefix $(PREFIX)

# A Debian package of the build above: build/kelvro_<version>_<arch>.deb with the program, its
# manual page, the README, the bash completion and the device models of models/; Depends
# computed by dpkg-shlibdeps.
package: build
	@scripts/deps.sh package
	cd build && cpack -G DEB

clean:
	rm -rf build build-test build-bench build-lint build-memcheck

# Static analysis of the program's sources: the layout of .clang-format, clang-tidy with
# .clang-tidy, then cppcheck with .cppcheck-suppressions.xml. Any finding fails. clang-tidy
# reads the compile commands of a tree of its own, build-lint/, which is only configured,
# never built. cppcheck runs in one process: with -j it ignores suppressions by symbol name.
.PHONY: lint
lint:
	@for tool in clang++ clang-tidy run-clang-tidy cppcheck clang-format; do \
	  command -v $$tool >/dev/null || { \
	    echo "$$tool is missing. Install with: sudo apt-get install -y clang clang-tidy cppcheck clang-format" >&2; \
	    exit 1; }; \
	done
	clang-format --dry-run --Werror $$(find app table engine serial net -name '*.h' -o -name '*.cpp')
	CC=clang CXX=clang++ cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVRO_TESTS=OFF
	run-clang-tidy -p build-lint -quiet -j $(JOBS) '^$(CURDIR)/(app|table|engine|serial|net)/'
	cppcheck --std=c++20 --language=c++ --library=posix -I. \
	  --enable=warning,style,performance,portability --inline-suppr \
	  --suppress-xml=.cppcheck-suppressions.xml --error-exitcode=1 --quiet \
	  app table engine serial net
