#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts a private MariaDB with both
# databases and the demo farm in run/. `run.sh stop` stops what it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rundir="$root/run"
dbdir="$rundir/db"

if [ "${1:-}" = "stop" ]; then
  bash scripts/db-instance.sh stop "$dbdir"
  exit 0
fi

bash scripts/setup.sh
bash scripts/build.sh build

mkdir -p "$rundir"
chmod 700 "$rundir"
# The database account's password is made once and kept in run/ (mode 0600).
if [ ! -f "$rundir/db-password" ]; then
  (umask 077; openssl rand -hex 16 >"$rundir/db-password")
fi
password=$(cat "$rundir/db-password")
port=${CALLVANE_DB_PORT:-33306}
bash scripts/databases.sh "$dbdir" "$port" callvane "$password" --demo

cat <<INFO

Callvane demo databases are running:
  MariaDB      127.0.0.1:$port, user callvane, password in run/db-password
               databases redezidadordb (routing) and zirerovevdb (gateway system)
  OstraDBUpd   log in run/db/updater/DBUpd.log
  stop with    bash scripts/run.sh stop
INFO
