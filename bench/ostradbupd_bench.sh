#!/usr/bin/env bash
# Runs OstraDBUpd /SILENT on a generated script of 200,000 INSERT statements and prints the
# wall time and peak resident memory that /usr/bin/time -v measured.
#
#   bench/ostradbupd_bench.sh BUILD_DIR PORT [USER PASSWORD [ROWS]]
#
# The server is a MariaDB on 127.0.0.1:PORT (e.g. scripts/db-instance.sh start DIR PORT USER
# PASSWORD). The benchmark database cv_bench_dbupd is created by the run and dropped after it.
set -euo pipefail
build=${1:?build dir}
port=${2:?port}
user=${3:-cvtest}
password=${4:-secret}
rows=${5:-200000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$build/OstraDBUpd" "$work/"
cat >"$work/database.ini" <<INI
DatabaseHost = 127.0.0.1
DatabaseUser = $user
DatabasePassword = $password
DatabasePort = $port
INI
python3 "$here/ostradbupd_gen_script.py" "$work/bench.sql" --rows "$rows"
echo "script: $(wc -l <"$work/bench.sql") lines, $(du -h "$work/bench.sql" | cut -f1)"

status=0
/usr/bin/time -v "$work/OstraDBUpd" /SILENT "$work/bench.sql" 2>"$work/time.txt" || status=$?
grep -E 'Elapsed \(wall clock\)|Maximum resident set size|User time|System time' "$work/time.txt"
echo "exit code: $status"
mariadb --no-defaults -h127.0.0.1 -P"$port" -u"$user" -p"$password" -N \
  -e "SELECT COUNT(*) AS rows_written FROM cv_bench_dbupd.bench_rows; DROP DATABASE cv_bench_dbupd;"
exit "$status"
