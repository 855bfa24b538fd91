#!/usr/bin/env bash
# Starts a private MariaDB instance and creates both databases with OstraDBUpd and the
# scripts of sql/: the routing database (sql/redezidadordb.sql) and the gateway system's
# tables (sql/zirerovevdb.sql); with --demo it also loads sql/demo-data.sql once.
#
#   databases.sh DIR PORT USER PASSWORD [--demo] [--build BUILDDIR]
#
# The instance lives in DIR/ (see db-instance.sh); OstraDBUpd runs from DIR/updater/ with
# its database.ini next to it, and its log is DIR/updater/DBUpd.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?DIR missing}
port=${2:?PORT missing}
user=${3:?USER missing}
password=${4:?PASSWORD missing}
shift 4
demo=0
build="$root/build"
while (($#)); do
  case "$1" in
    --demo) demo=1 ;;
    --build) build=$2; shift ;;
    *) echo "databases: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$password" in *[[:space:]]* | *\;*) echo "databases: the password may not hold blanks or ';' (database.ini)" >&2; exit 2 ;; esac

bash "$root/scripts/db-instance.sh" start "$dir" "$port" "$user" "$password"
dir=$(cd "$dir" && pwd)
updater="$dir/updater"
mkdir -p "$updater"
cp -f "$build/OstraDBUpd" "$updater/OstraDBUpd"
umask 077
cat >"$updater/database.ini" <<INI
DatabaseHost=127.0.0.1
DatabaseUser=$user
DatabasePassword=$password
DatabasePort=$port
INI

for script in redezidadordb.sql zirerovevdb.sql; do
  if ! "$updater/OstraDBUpd" /SILENT "$root/sql/$script"; then
    code=$?
    echo "databases: OstraDBUpd $script failed with code $code, see $updater/DBUpd.log" >&2
    exit 1
  fi
  echo "databases: $script applied"
done

if [ "$demo" -eq 1 ] && [ ! -f "$dir/demo-loaded" ]; then
  MYSQL_PWD="$password" mariadb --no-defaults -h127.0.0.1 -P"$port" -u"$user" <"$root/sql/demo-data.sql"
  touch "$dir/demo-loaded"
  echo "databases: demo data loaded"
fi
