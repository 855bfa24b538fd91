#!/usr/bin/env bash
# A private MariaDB instance: own data directory, own socket, loopback port.
#
#   db-instance.sh start  DIR PORT [USER PASSWORD]   create (first time), start, wait, add USER
#   db-instance.sh stop   DIR                        orderly shutdown, waits for the end
#   db-instance.sh status DIR                        exit 0 when it answers
#
# Several instances may run at once as long as DIR and PORT differ. Runs as root with
# --user=root (the test machines are root); the root account of the instance is reachable
# only through its socket.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|status DIR [PORT [USER PASSWORD]]" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data="$dir/data"
sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"
errlog="$dir/mysqld.err"

client() { mariadb --no-defaults --protocol=socket --socket="$sock" -uroot "$@"; }
answers() { mariadb-admin --no-defaults --protocol=socket --socket="$sock" -uroot ping >/dev/null 2>&1; }

case "$cmd" in
start)
  port=${3:?port missing}
  user=${4:-}
  password=${5:-}
  if answers; then
    echo "db-instance: already running in $dir"
  else
    if [ ! -d "$data/mysql" ]; then
      mkdir -p "$data"
      mariadb-install-db --no-defaults --user=root --datadir="$data" \
        --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
        { cat "$dir/install.log" >&2; exit 1; }
    fi
    # Settings stay at the server's defaults except what makes the instance private. The
    # call-statistics backup has the server write its export into the program's logfiles
    # folder, wherever that is, so server-side files are not limited to one folder.
    mariadbd --no-defaults --user=root --datadir="$data" --socket="$sock" \
      --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" \
      --log-error="$errlog" --skip-name-resolve --secure-file-priv="" \
      </dev/null >>"$dir/mysqld.out" 2>&1 &
    disown
    for _ in $(seq 1 300); do
      answers && break
      sleep 0.1
    done
    answers || { echo "db-instance: mariadbd did not answer, see $errlog" >&2; tail -n 20 "$errlog" >&2; exit 1; }
    echo "db-instance: running in $dir on 127.0.0.1:$port"
  fi
  if [ -n "$user" ]; then
    esc=${password//\\/\\\\}
    esc=${esc//\'/\\\'}
    client -e "CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$esc';
      CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$esc';
      ALTER USER '$user'@'127.0.0.1' IDENTIFIED BY '$esc';
      ALTER USER '$user'@'localhost' IDENTIFIED BY '$esc';
      GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
      GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
      FLUSH PRIVILEGES;"
  fi
  ;;
stop)
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && { echo "db-instance: $pid did not stop" >&2; exit 1; }
    fi
    rm -f "$pidfile"
  fi
  echo "db-instance: stopped ($dir)"
  ;;
status)
  if answers; then echo "db-instance: running ($dir)"; else echo "db-instance: not running ($dir)"; exit 1; fi
  ;;
*)
  echo "usage: $0 start|stop|status DIR [PORT [USER PASSWORD]]" >&2; exit 2 ;;
esac
