#!/bin/bash
# Testing a Modbus master in CI with kelvro as the slave it talks to: start the simulator in
# the background on ports the kernel picks, wait for the port file, seed the values the master
# expects, run the master's tests, inject faults, steer it through its HTTP API while it runs,
# read the JSON trace, stop it. Here mbpoll plays the
# master and a few checks of its output play the master's tests; put your own in their place.
# Everything stays on 127.0.0.1. The README's "Testing a master in CI" walks through it.
#
# Usage: scripts/ci-example.sh [KELVRO]
#   KELVRO: the program to test against (default: kelvro on PATH, else ./build/kelvro).
# Needs mbpoll, curl and jq. Exit status 0 when every check passed; otherwise 1, with the check that
# failed, the simulator's output and its trace on standard error.
set -euo pipefail

kelvro=${1:-$(command -v kelvro || echo ./build/kelvro)}
work=$(mktemp -d)
pid=""
stop_simulator() {
    if [[ -n $pid ]]; then
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        pid=""
    fi
}
trap 'stop_simulator; rm -rf "$work"' EXIT
fail() {
    echo "ci-example: FAILED: $*" >&2
    echo "--- simulator output:" >&2
    cat "$work/kelvro.log" >&2 || true
    echo "--- trace:" >&2
    cat "$work/trace.json" >&2 || true
    exit 1
}

# 1. Seed values: the registers and coils the master expects to find on slave 1 (see VALUES
#    FILE in kelvro(1)). References count from 1, as mbpoll's -r does.
cat >"$work/seed.txt" <<'VALUES'
# unit kind reference values...
1 reg 1 1200 450 0x7FFF      # holding registers 1-3
1 bit 10 1                   # coil 10 on
VALUES

# 2. Start the simulator in the background with the values, two faults and a JSON trace to
#    a file. Unit 2 answers reads of holding registers with exception 4 (slave device
#    failure); unit 3 carries out every request and never replies. --any-port has the kernel
#    pick a free port of 127.0.0.1, so that jobs side by side never race for one, and so does
#    --http 0 for the HTTP API; the port file appears, whole, once the server listens.
"$kelvro" --any-port --http 0 --port-file "$work/ports" --bind 127.0.0.1 --load "$work/seed.txt" \
    --fault unit=2,fc=3:exception=4 --fault unit=3:lose=reply \
    --trace="$work/trace.json" --trace-format=json >"$work/kelvro.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    [[ -e $work/ports ]] && break
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" || true
        pid=""
        fail "the simulator did not start"
    fi
    sleep 0.1
done
[[ -e $work/ports ]] || fail "the simulator did not start within 10 s"
# MODBUS_PORT=... and HTTP_PORT=...
source "$work/ports"
port=$MODBUS_PORT
api=http://127.0.0.1:$HTTP_PORT/api
echo "ci-example: simulator serving on 127.0.0.1:$port, its API on $api (pid $pid)"

# 3. The master's tests. A master call: mbpoll once (-1), quick time-out (-o), MODBUS/TCP.
master() { mbpoll -m tcp -p "$port" -o 0.5 -1 "$@" 127.0.0.1 >"$work/master.out" 2>&1; }
#    a. It reads the seeded values.
master -a 1 -r 1 -c 3 || fail "reading the seeded registers"
for expected in '1\]:\s+1200' '2\]:\s+450' '3\]:\s+32767'; do
    grep -Pq "^\\[$expected\$" "$work/master.out" || fail "seeded registers not read back"
done
master -a 1 -t 0 -r 10 || fail "reading the seeded coil"
grep -Pq '^\[10\]:\s+1$' "$work/master.out" || fail "seeded coil not read back"
#    b. What it writes, it reads back.
mbpoll -m tcp -p "$port" -o 0.5 -a 1 -r 20 127.0.0.1 42 7 >"$work/master.out" 2>&1 ||
    fail "writing registers 20-21"
master -a 1 -r 20 -c 2 || fail "reading registers 20-21"
grep -Pq '^\[21\]:\s+7$' "$work/master.out" || fail "written registers not read back"

# 4. The faults: the master must report the slave's exception and its silence as errors.
if master -a 2 -r 1; then fail "exception 4 from unit 2 went unnoticed"; fi
grep -q "Slave device or server failure" "$work/master.out" || fail "no exception 4 reported"
if master -a 3 -r 1; then fail "the lost reply of unit 3 went unnoticed"; fi
grep -q "timed out" "$work/master.out" || fail "no time-out reported"

# 5. Steer it while it runs, through the HTTP API: no restart, no image file to poke.
#    A change carries its JSON body and content type; -f makes an HTTP error a failure.
change() { curl -sf -X "$1" -H 'Content-Type: application/json' -d "$3" "$api$2"; }
#    a. What did the master write? Registers 20-21 are wire addresses 19-20.
written=$(curl -sf "$api/units/1/holding_registers?address=19&count=2" | jq -c .values) ||
    fail "reading registers 20-21 through the API"
[[ $written == '[42,7]' ]] || fail "the API shows $written in registers 20-21"
#    b. Change a value mid-test: the master reads the new one.
change PUT /units/1/holding_registers '{"address": 1, "values": [1300]}' >/dev/null ||
    fail "setting register 2 through the API"
master -a 1 -r 2 || fail "reading register 2"
grep -Pq '^\[2\]:\s+1300$' "$work/master.out" || fail "the value set through the API not read"
#    c. A fault for one phase of the tests: unit 1 is busy (exception 6), then well again.
rule=$(change POST /faults '{"rule": "unit=1,fc=3:exception=6"}' | jq .number) ||
    fail "adding a fault rule through the API"
if master -a 1 -r 1; then fail "the busy unit 1 went unnoticed"; fi
grep -q "busy" "$work/master.out" || fail "no exception 6 reported"
curl -sf -X DELETE "$api/faults/$rule" >/dev/null || fail "removing fault rule $rule"
master -a 1 -r 1 || fail "unit 1 still failing after its rule went"

# 6. Read the JSON trace (one object per line): every request, reply and injected fault.
#    SIGUSR1 appends the counters since the start; the line is there once the current
#    service cycle ends, which on MODBUS/TCP is at once.
kill -USR1 "$pid"
for _ in $(seq 50); do
    grep -q '"event":"COUNTERS"' "$work/trace.json" && break
    sleep 0.1
done
jq -e -s '[.[] | select(.event == "FAULT")] | length == 3' "$work/trace.json" >/dev/null ||
    fail "the trace does not show three injected faults"
jq -e -s 'any(.[]; .event == "TX" and .unit == 2 and .exception == 4)' "$work/trace.json" \
    >/dev/null || fail "the trace does not show the exception reply of unit 2"
jq -e -s 'any(.[]; .event == "RX" and .unit == 1 and .fc == 16 and .values == [42, 7])' \
    "$work/trace.json" >/dev/null || fail "the trace does not show the write of 42, 7"
counters=$(jq -c 'select(.event == "COUNTERS") | {rx, tx, faults, exceptions}' "$work/trace.json")
echo "ci-example: counters $counters"
[[ $counters == '{"rx":9,"tx":8,"faults":3,"exceptions":{"4":1,"6":1}}' ]] ||
    fail "unexpected counters $counters"

# 7. Stop it. The simulator ends by the signal (status 143 for SIGTERM); what the master
#    wrote is in the log lines and the trace.
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[[ $status -eq 143 ]] || fail "the simulator ended with status $status, not by SIGTERM"
grep -q "Slave   1: writeHoldingRegisters from 20, 2 references" "$work/kelvro.log" ||
    fail "the write is not in the simulator's log"
echo "ci-example: all checks passed"
