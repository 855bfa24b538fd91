#!/usr/bin/env bash
# The test command: installs what is missing, builds (plus a sanitizer build of the fuzz
# targets and the integration tests), starts a private MariaDB, runs every test with ctest
# and the integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# stops the database. Exits non-zero on any failure, and any sanitizer report is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh
bash scripts/build.sh build
# playwright-core for the browser tests (tests/browser), exactly as locked.
npm ci --prefix tests/browser --no-audit --no-fund >/dev/null
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Objects of a checkout in another folder match: paths below the checkout are hashed
  # relative to it, and the working folder of a -g build is left out of the hash.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCALLVANE_SANITIZE=ON -DCALLVANE_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build build-asan -j"$jobs" --target sanitizer_run
# The test fixtures of the integration programs that target sanitizer_run builds.
sanitizer_tests='^(CallvaneProgramTest|DatabaseRestartTest|RadiusWireTest|AccountingWireTest|SipFrontEndTest|SipTcpTransportTest|ImnpParkingTest|RadclientTest|RadiusAnswerTest|GatewaySimTest)\.'

dbdir="$root/build/testdb"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
stop_db() { bash "$root/scripts/db-instance.sh" stop "$dbdir" >/dev/null 2>&1 || true; }
trap stop_db EXIT
bash scripts/db-instance.sh start "$dbdir" "$port" cvtest "cvtest-$$"

export CALLVANE_TEST_DB_HOST=127.0.0.1
export CALLVANE_TEST_DB_PORT="$port"
export CALLVANE_TEST_DB_USER=cvtest
export CALLVANE_TEST_DB_PASSWORD="cvtest-$$"

status=0
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600 || status=1
# A report ends the process with status 1 (UBSan does not recover in this build); the
# program tests also fail on a report in the output of the callvane they started.
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan-suppressions.txt"
ctest --test-dir build-asan -L fuzz --output-on-failure --timeout 600 || status=1
ctest --test-dir build-asan -R "$sanitizer_tests" --output-on-failure --timeout 600 || status=1
if [ "$status" -ne 0 ]; then
  echo "test: FAILED" >&2
else
  echo "test: all tests passed"
fi
exit "$status"
