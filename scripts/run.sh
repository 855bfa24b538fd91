#!/usr/bin/env bash
# The run command: installs what is missing, builds, starts a private MariaDB with both
# databases and the demo data in run/, lets gateway_sim play the demo farm and imnp_sim the
# number portability server, and runs callvane in the foreground. Ctrl-C stops everything
# it started.
#
#   bash scripts/run.sh          the whole demo
#   bash scripts/run.sh stop     stops a private database left running by an earlier run
#
# Environment: CALLVANE_DB_PORT (33306), CALLVANE_RADIUS_PORT (1812),
# CALLVANE_CHANNEL_PORT (57350), CALLVANE_SIP_PORT (5060, UDP and TCP), CALLVANE_WEB_PORT (8080),
# CALLVANE_IMNP_PORT (5555, TCP).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rundir="$root/run"
dbdir="$rundir/db"
config="$rundir/callvane.ini"

if [ "${1:-}" = "stop" ]; then
  bash scripts/db-instance.sh stop "$dbdir"
  exit 0
fi

db_port=${CALLVANE_DB_PORT:-33306}
radius_port=${CALLVANE_RADIUS_PORT:-1812}
channel_port=${CALLVANE_CHANNEL_PORT:-57350}
sip_port=${CALLVANE_SIP_PORT:-5060}
web_port=${CALLVANE_WEB_PORT:-8080}
imnp_port=${CALLVANE_IMNP_PORT:-5555}

# Refuses a UDP port that another program holds, naming the variable that moves it.
check_udp_port() {
  local port=$1 variable=$2
  if command -v ss >/dev/null 2>&1 && [ -n "$(ss -Hlun "sport = :$port" 2>/dev/null)" ]; then
    echo "run: UDP port $port is in use; choose another with $variable=PORT" >&2
    exit 1
  fi
}
check_udp_port "$radius_port" CALLVANE_RADIUS_PORT
check_udp_port "$channel_port" CALLVANE_CHANNEL_PORT
check_udp_port "$sip_port" CALLVANE_SIP_PORT
if command -v ss >/dev/null 2>&1 && [ -n "$(ss -Hltn "sport = :$imnp_port" 2>/dev/null)" ]; then
  echo "run: TCP port $imnp_port is in use; choose another with CALLVANE_IMNP_PORT=PORT" >&2
  exit 1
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

sim_pid=""
imnp_pid=""
cleanup() {
  trap - EXIT INT TERM
  for pid in "$sim_pid" "$imnp_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  bash scripts/db-instance.sh stop "$dbdir" || true
  echo "run: stopped callvane, gateway_sim, imnp_sim and the private database"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/databases.sh "$dbdir" "$db_port" callvane "$password" --demo
# The demo's iMNP server is imnp_sim on this run's port.
MYSQL_PWD="$password" mariadb --no-defaults -h127.0.0.1 -P"$db_port" -ucallvane redezidadordb \
  -e "UPDATE imnp SET IPAddress = '127.0.0.1', Port = $imnp_port WHERE iMNPId = 1"

# The settings file: the keys the demo needs are (re)written in front, everything the server
# saved before is kept (a repeated [Settings] header is merged into the first one).
managed="RedeZidadorDBName RedeZidadorDBHost RedeZidadorDBPort RedeZidadorDBUser
RedeZidadorDBPassword OstraDBName OstraDBHost OstraDBPort OstraDBUser OstraDBPassword
RadiusAuthenticationPort ChannelInfoPort SipUdpPort OwnIPAddress ChannelInfoAddress WebAdminAddress
WebAdminPort EnableiMNPConnection"
previous=""
if [ -f "$config" ]; then
  pattern=$(printf '%s\n' $managed | sed 's/.*/^&[[:space:]]*=/' | paste -sd'|')
  previous=$(grep -Ev "$pattern" "$config" || true)
fi
(
  umask 077
  {
    echo "[Settings]"
    for db in RedeZidadorDB OstraDB; do
      if [ "$db" = RedeZidadorDB ]; then name=redezidadordb; else name=zirerovevdb; fi
      echo "${db}Name = \"$name\""
      echo "${db}Host = \"127.0.0.1\""
      echo "${db}Port = $db_port"
      echo "${db}User = \"callvane\""
      echo "${db}Password = \"$password\""
    done
    echo "RadiusAuthenticationPort = $radius_port"
    echo "ChannelInfoPort = $channel_port"
    echo "SipUdpPort = $sip_port"
    echo "OwnIPAddress = \"127.0.0.1\""
    echo "ChannelInfoAddress = \"127.0.0.1\""
    echo "WebAdminAddress = \"127.0.0.1\""
    echo "WebAdminPort = $web_port"
    echo "EnableiMNPConnection = 1"
    [ -n "$previous" ] && printf '%s\n' "$previous"
  } >"$config.new"
  mv -f "$config.new" "$config"
)

# The web administration's password for the demo: made once, kept in run/ (mode 0600),
# stored in the settings as a salted hash.
if [ ! -f "$rundir/admin-password" ]; then
  (umask 077; openssl rand -hex 8 >"$rundir/admin-password")
fi
"$root/build/callvane" --config "$config" --set-admin-password <"$rundir/admin-password" >/dev/null

# The number portability server: each carrier prefix of the demo answers with its own
# group's code, 4930 numbers with the Berlin PBX's; anything else gets a code no group
# knows (a reject).
"$root/build/imnp_sim" --port "$imnp_port" --route 49151=49151 --route 49160=49160 \
  --route 49170=49170 --route 49171=49171 --route 49175=49175 --route 49152=49152 \
  --route 49162=49162 --route 49172=49172 --route 49173=49173 --route 49174=49174 \
  --route 49157=49157 --route 49159=49159 --route 49176=49176 --route 49177=49177 \
  --route 4930=49301 --log "$rundir/imnp_sim.log" >/dev/null 2>&1 &
imnp_pid=$!

# The demo farm of sql/demo-data.sql, reporting every 5 s for a week.
"$root/build/gateway_sim" --port "$channel_port" --interval 5 --duration 604800 \
  >"$rundir/gateway_sim.log" 2>&1 &
sim_pid=$!

cat <<INFO

Callvane demo is running (Ctrl-C stops everything):
  callvane     RADIUS authentication on 127.0.0.1:$radius_port, channel info on 127.0.0.1:$channel_port
  web admin    http://127.0.0.1:$web_port/   log in with the password in run/admin-password
               ($(cat "$rundir/admin-password")); change it with:
               build/callvane --config run/callvane.ini --set-admin-password
               settings $config, working directory $rundir
  log          $rundir/logfiles/RedeZidador.log   (CDR files in $rundir/CDR)
  gateway_sim  the demo farm (six gateways, 127.0.0.11-16) every 5 s, output in run/gateway_sim.log
  imnp_sim     the iMNP server on 127.0.0.1:$imnp_port (every routed call asks it first),
               log in run/imnp_sim.log
  MariaDB      127.0.0.1:$db_port, user callvane, password in run/db-password
               databases redezidadordb (routing) and zirerovevdb (gateway system)
  OstraDBUpd   log in run/db/updater/DBUpd.log

Send a test request from another terminal (an Access-Accept names a demo gateway):
  echo 'User-Name = "gw-user", User-Password = "demo-pass", Service-Type = Login-User, Called-Station-Id = "491511234567", Calling-Station-Id = "4969777"' | radclient -x 127.0.0.1:$radius_port auth demo-secret
Every such request is first asked of imnp_sim (its log shows the query); a called number
of no demo carrier, e.g. "4917912345", is rejected with the unknown code as the label.

INFO

# In the foreground, so that it can ask its start-up question on this terminal and Ctrl-C
# reaches it directly (it closes in order on SIGINT); the EXIT trap then stops the rest.
set +e
"$root/build/callvane" --config "$config" "$rundir"
exit $?
