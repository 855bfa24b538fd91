#!/usr/bin/env bash
# Routing benchmark against a stock RADIUS server: callvane and FreeRADIUS (rlm_sql, PAP)
# answer Access-Requests from the same load generator (build/radius_load, same options and
# window) with their data in the same private MariaDB instance. Prints a markdown table.
#
#   bench/routing_vs_freeradius.sh [--quick] [--keep] [--build DIR] [--port-base N]
#
# --quick      short loads (a smoke test of the whole run, about a minute of load)
# --keep       keep the temporary folder (logs, configurations, database) for a look
# --build DIR  build folder with callvane, radius_load, gateway_sim, OstraDBUpd (./build);
#              the targets are built there first (a no-op when they are up to date)
# --port-base  first of ten loopback ports the run uses (34120)
#
# Needs root for the Debian packages freeradius and freeradius-mysql (installed when
# missing). The packaged service is never used: FreeRADIUS runs in the foreground from a
# copy of /etc/freeradius/3.0 in a temporary folder, on a port of this run. Everything the
# run starts is stopped by its PID at the end, and the temporary folder is removed.
# Exit status: 0 after a complete run, 1 when a server did not start or a step failed.
set -Eeuo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
quick=0
keep=0
base=34120
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --build) build=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
    --port-base) base=$2; shift ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "routing_vs_freeradius: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# Ports: MariaDB, callvane (RADIUS, channel info, accounting, SIP, web administration),
# FreeRADIUS.
db_port=$base
cv_auth_port=$((base + 1))
cv_channel_port=$((base + 2))
cv_acct_port=$((base + 3))
cv_sip_port=$((base + 4))
cv_web_port=$((base + 5))
fr_auth_port=$((base + 6))

db_user=cvbench
db_password=bench-pw
secret=demo-secret
window=32
if ((quick)); then
  t_warm=1 t_sat=3 t_half=3 t_before=2 t_down=4 t_after=4 t_mem=3
else
  t_warm=3 t_sat=15 t_half=15 t_before=5 t_down=10 t_after=10 t_mem=15
fi

log() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { log "FAILED: $*"; exit 1; }

# --- what the run needs ------------------------------------------------------------------
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target callvane radius_load gateway_sim OstraDBUpd >/dev/null ||
  die "build of callvane, radius_load, gateway_sim and OstraDBUpd"
if ! dpkg-query -W -f='${Status}\n' freeradius freeradius-mysql 2>/dev/null |
  grep -c 'install ok installed' | grep -qx 2; then
  log "installing freeradius and freeradius-mysql"
  flock /tmp/apt.lock apt-get install -y freeradius freeradius-mysql >/dev/null ||
    die "apt-get install freeradius freeradius-mysql"
fi
fr_schema=/etc/freeradius/3.0/mods-config/sql/main/mysql/schema.sql
[ -f "$fr_schema" ] || die "no $fr_schema"

tmp=$(mktemp -d /tmp/cv-vs-freeradius.XXXXXX)
db_dir="$tmp/db"
cv_pid='' sim_pid='' fr_pid=''

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  stop_pid "$sim_pid"
  stop_pid "$cv_pid"
  stop_pid "$fr_pid"
  bash "$root/scripts/db-instance.sh" stop "$db_dir" >/dev/null 2>&1 || true
  if [ "$status" -ne 0 ] && [ -d "$tmp" ]; then
    for f in "$tmp"/cv-work/logfiles/*.log "$tmp"/cv.out "$tmp"/fr.log; do
      [ -f "$f" ] && { echo "--- last lines of $f" >&2; grep -v "GW Channel" "$f" | tail -n 15 >&2; }
    done
  fi
  if ((keep)); then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
trap 'log "FAILED at line $LINENO: $BASH_COMMAND"' ERR

sql() { MYSQL_PWD="$db_password" mariadb --no-defaults -h127.0.0.1 -P"$db_port" -u"$db_user" -N -B "$@"; }

# CPU time (user + system, clock ticks) of a process and all its threads.
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
hz=$(getconf CLK_TCK)
mysqld_pid() { cat "$db_dir/mysqld.pid"; }
# Statement counters of the whole instance (all connections).
statements() {
  sql -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select','Com_insert','Com_update','Com_delete')" |
    awk '{ v[$1] = $2 } END { print v["Com_select"] + 0, v["Com_insert"] + 0, v["Com_update"] + 0, v["Com_delete"] + 0 }'
}
vmrss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
vmhwm_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# Every radius_load run gets a Calling-Station-Id of its own: callvane repeats its cached
# answer to a request with the same identifier, calling and called number (a requester's
# retry), and each run counts the called numbers up from the same start.
calls=0
cv_routed=0 # Access-Accepts of callvane since its start: calls booked, never ended
next_calling() {
  calls=$((calls + 1))
  printf -v calling '4930%06d' "$calls"
}

# One radius_load run; sets L_sent L_acc L_rej L_bad L_to L_elapsed L_rate L_p50 L_p99 L_max.
load() {
  local out
  next_calling
  out=$("$build/radius_load" "$@" --calling "$calling" 2>&1) || true
  echo "$out" >>"$tmp/load.log"
  read -r L_sent L_acc L_rej L_bad L_to < <(echo "$out" |
    sed -n 's/^sent \([0-9]*\), accepts \([0-9]*\), rejects \([0-9]*\), bad \([0-9]*\), timeouts \([0-9]*\)$/\1 \2 \3 \4 \5/p')
  L_elapsed='' L_rate=''
  read -r L_elapsed L_rate < <(echo "$out" |
    sed -n 's/^elapsed \([0-9.]*\) s, \([0-9]*\) answers\/s$/\1 \2/p') || true
  L_p50='' L_p99='' L_max=''
  read -r L_p50 L_p99 L_max < <(echo "$out" |
    sed -n 's/^latency p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms, max \([0-9.]*\) ms$/\1 \2 \3/p') ||
    true # no answers, no latency line
  [ -n "${L_sent:-}" ] || die "radius_load printed no counts: $out"
  [ "$2" != "$cv_auth_port" ] || cv_routed=$((cv_routed + L_acc))
  L_p50=${L_p50:--} L_p99=${L_p99:--} L_max=${L_max:--}
}

cv_args=(--port "$cv_auth_port" --secret "$secret" --user gw-user --password demo-pass)
fr_args=(--port "$fr_auth_port" --secret "$secret" --user user0500 --password pw0500)
common=(--called '49151######' --window "$window")

# Waits until a server answers one request with an Access-Accept.
wait_accept() {
  local name=$1 pid=$2 seconds=$3
  shift 3
  for _ in $(seq 1 "$((seconds * 2))"); do
    kill -0 "$pid" 2>/dev/null || die "$name ended at start"
    next_calling
    if "$build/radius_load" "$@" "${common[@]}" --calling "$calling" --count 1 --time-limit 1 \
      --timeout 400 2>/dev/null |
      grep -q 'accepts 1,'; then
      return 0
    fi
    sleep 0.5
  done
  die "$name gave no Access-Accept within $seconds s"
}

# --- database ----------------------------------------------------------------------------
log "MariaDB on 127.0.0.1:$db_port, routing database with the demo data"
bash "$root/scripts/databases.sh" "$db_dir" "$db_port" "$db_user" "$db_password" --demo \
  --build "$build" >"$tmp/databases.log" 2>&1 || { cat "$tmp/databases.log" >&2; die "database set-up"; }
# 200 gateways of group 1 with room for 5,000 calls each (the demo has six). Without an
# accounting thread a routed call stays booked in the channel model until the gateway's
# next report (every 5 s), so the farm must hold five seconds of calls at saturation.
sql redezidadordb -e "
  INSERT IGNORE INTO gateways (GatewayId, IPAddr, Flags, GWStatus, Name, SerialNumber,
    MaxSimultaneousChannels, GroupId, CustomerId, ChannelReduction, RadiusResponseIpAddr,
    RemotePort, RemotePassword)
  SELECT seq, CONCAT('127.0.', seq DIV 250, '.', seq MOD 250), 0, 0, CONCAT('Bench-', seq),
    CONCAT('QSN', LPAD(seq, 4, '0')), 5000, 1, 1, 100, '', 0, '' FROM seq_7_to_200;
  UPDATE gateways SET MaxSimultaneousChannels = 5000, GroupId = 1;"
# FreeRADIUS: its own database with the packaged schema; 1,000 users with a
# Cleartext-Password, one reply item each, all in one group with one reply item.
sql -e "CREATE DATABASE radius"
sql radius <"$fr_schema"
sql radius -e "
  INSERT INTO radcheck (username, attribute, op, value)
    SELECT CONCAT('user', LPAD(seq, 4, '0')), 'Cleartext-Password', ':=', CONCAT('pw', LPAD(seq, 4, '0'))
    FROM seq_1_to_1000;
  INSERT INTO radreply (username, attribute, op, value)
    SELECT CONCAT('user', LPAD(seq, 4, '0')), 'Reply-Message', '=', 'routed' FROM seq_1_to_1000;
  INSERT INTO radusergroup (username, groupname, priority)
    SELECT CONCAT('user', LPAD(seq, 4, '0')), 'gateways', 1 FROM seq_1_to_1000;
  INSERT INTO radgroupreply (groupname, attribute, op, value)
    VALUES ('gateways', 'Session-Timeout', ':=', '3600');"

# --- FreeRADIUS --------------------------------------------------------------------------
raddb="$tmp/raddb"
cp -a /etc/freeradius/3.0 "$raddb"
mkdir -p "$tmp/fr-log" "$tmp/fr-run"
sed -i -e "s|^raddbdir = .*|raddbdir = $raddb|" -e "s|^logdir = .*|logdir = $tmp/fr-log|" \
  -e "s|^run_dir = .*|run_dir = $tmp/fr-run|" \
  -e 's|^\(\s*\)user = freerad|\1#user = freerad|' -e 's|^\(\s*\)group = freerad|\1#group = freerad|' \
  "$raddb/radiusd.conf"
rm -f "$raddb"/mods-enabled/* "$raddb"/sites-enabled/*
for m in always expr pap preprocess; do ln -s "../mods-available/$m" "$raddb/mods-enabled/$m"; done
sed -e "s|@DB_PORT@|$db_port|" -e "s|@DB_USER@|$db_user|" -e "s|@DB_PASSWORD@|$db_password|" \
  -e "s|@DB_NAME@|radius|" "$root/bench/freeradius/sql" >"$raddb/mods-enabled/sql"
sed -e "s|@AUTH_PORT@|$fr_auth_port|" "$root/bench/freeradius/site-bench" >"$raddb/sites-enabled/bench"
sed -e "s|@SECRET@|$secret|" "$root/bench/freeradius/clients.conf" >"$raddb/clients.conf"
freeradius -C -d "$raddb" -l "$tmp/fr.log" >/dev/null 2>&1 || { cat "$tmp/fr.log" >&2; die "FreeRADIUS configuration check"; }
log "FreeRADIUS $(freeradius -v 2>/dev/null | sed -n 's/.*Version \([^ ,]*\).*/\1/p' | head -n1) on 127.0.0.1:$fr_auth_port"
freeradius -f -d "$raddb" -l "$tmp/fr.log" </dev/null >/dev/null 2>&1 &
fr_pid=$!
wait_accept FreeRADIUS "$fr_pid" 20 "${fr_args[@]}"

# --- callvane ----------------------------------------------------------------------------
write_cv_config() {
  local file=$1 extra=${2:-}
  cat >"$file" <<INI
[Settings]
RedeZidadorDBPort = $db_port
RedeZidadorDBUser = "$db_user"
RedeZidadorDBPassword = "$db_password"
OstraDBPort = $db_port
OstraDBUser = "$db_user"
OstraDBPassword = "$db_password"
RadiusAuthenticationPort = $cv_auth_port
RadiusAccountingPort = $cv_acct_port
SipUdpPort = $cv_sip_port
ChannelInfoPort = $cv_channel_port
WebAdminPort = $cv_web_port
OwnIPAddress = "127.0.0.1"
ChannelInfoAddress = "127.0.0.1"
$extra
INI
}

# start_callvane CONFIG GATEWAYS CARRIERS
start_callvane() {
  mkdir -p "$tmp/cv-work" "$tmp/run"
  chmod 700 "$tmp/run"
  XDG_RUNTIME_DIR="$tmp/run" "$build/callvane" --config "$1" "$tmp/cv-work" </dev/null >>"$tmp/cv.out" 2>&1 &
  cv_pid=$!
  "$build/gateway_sim" --count "$2" --carriers "$3" --load 0.01 --interval 5 --duration 3600 \
    --port "$cv_channel_port" >>"$tmp/sim.out" 2>&1 &
  sim_pid=$!
  wait_accept callvane "$cv_pid" 30 "${cv_args[@]}"
}

write_cv_config "$tmp/cv.ini"
log "callvane on 127.0.0.1:$cv_auth_port, gateway_sim playing 200 gateways"
start_callvane "$tmp/cv.ini" 200 '26201;1:5000'
sleep 5 # every gateway has reported at least once
cv_rss_start=$(vmrss_mib "$cv_pid")

# --- saturation, alternating the servers -------------------------------------------------
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
load_start=$(loadavg)
rows=()
notes=()

# Warm-up at saturation; its rate sizes the measured runs (count = rate x seconds, so
# every run ends on its last answer, not on the time limit).
load "${cv_args[@]}" "${common[@]}" --count 100000000 --time-limit "$t_warm"
cv_probe=${L_rate:-0}
load "${fr_args[@]}" "${common[@]}" --count 100000000 --time-limit "$t_warm"
fr_probe=${L_rate:-0}
((cv_probe > 0)) || die "callvane answered nothing in the warm-up"
((fr_probe > 0)) || die "FreeRADIUS answered nothing in the warm-up"

# saturation NAME PID ARGS...: one run, CPU of server and mysqld, statements per answer.
declare -A sat_rate
saturation() {
  local name=$1 pid=$2 probe=$3 run=$4
  shift 4
  local mpid s0 m0 st0 s1 m1 st1
  mpid=$(mysqld_pid)
  s0=$(ticks "$pid") m0=$(ticks "$mpid") st0=$(statements)
  load "$@" "${common[@]}" --count "$((probe * t_sat))" --time-limit "$((t_sat * 4 + 10))"
  s1=$(ticks "$pid") m1=$(ticks "$mpid") st1=$(statements)
  local answers=$((L_acc + L_rej))
  ((answers > 0)) || die "$name answered nothing at saturation"
  local sel ins upd
  read -r sel ins upd _ < <(paste <(tr ' ' '\n' <<<"$st1") <(tr ' ' '\n' <<<"$st0") |
    awk -v n="$answers" '{ d = $1 - $2; printf "%.2f ", d / n } END { print "" }')
  local scpu mcpu
  scpu=$(awk -v d="$((s1 - s0))" -v hz="$hz" -v n="$answers" 'BEGIN { printf "%.3f", d / hz / n * 1000 }')
  mcpu=$(awk -v d="$((m1 - m0))" -v hz="$hz" -v n="$answers" 'BEGIN { printf "%.3f", d / hz / n * 1000 }')
  ((L_acc == L_sent)) || notes+=("$name, saturation run $run: $((L_sent - L_acc)) of $L_sent requests got no Access-Accept")
  sat_rate[$name]="${sat_rate[$name]:-} $L_rate"
  rows+=("| $name | saturation, run $run | $L_rate | $L_p50 / $L_p99 / $L_max | $L_sent / $L_acc / $L_rej / $L_to / $L_bad | $scpu / $mcpu | $sel / $ins / $upd |")
  log "$name saturation run $run: $L_rate answers/s, accepts $L_acc, rejects $L_rej, timeouts $L_to"
}

for run in 1 2; do
  saturation callvane "$cv_pid" "$cv_probe" "$run" "${cv_args[@]}"
  saturation FreeRADIUS "$fr_pid" "$fr_probe" "$run" "${fr_args[@]}"
done

mean() { awk '{ s = 0; for (i = 1; i <= NF; ++i) s += $i; printf "%.0f", (NF ? s / NF : 0) }' <<<"$1"; }
cv_sat=$(mean "${sat_rate[callvane]}")
fr_sat=$(mean "${sat_rate[FreeRADIUS]}")
ratio=$(awk -v a="$cv_sat" -v b="$fr_sat" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')

# --- latency at half of each server's own saturation rate --------------------------------
half() {
  local name=$1 sat=$2 run=$3
  shift 3
  local rate=$((sat / 2))
  ((rate > 0)) || rate=1
  load "$@" "${common[@]}" --rate "$rate" --count "$((rate * t_half))" --time-limit "$((t_half * 2 + 10))"
  ((L_acc == L_sent)) || notes+=("$name at $rate/s, run $run: $((L_sent - L_acc)) of $L_sent requests got no Access-Accept")
  rows+=("| $name | $rate requests/s, run $run | $L_rate | $L_p50 / $L_p99 / $L_max | $L_sent / $L_acc / $L_rej / $L_to / $L_bad | | |")
  log "$name at $rate/s run $run: p50 $L_p50 ms, p99 $L_p99 ms"
}
for run in 1 2; do
  half callvane "$cv_sat" "$run" "${cv_args[@]}"
  half FreeRADIUS "$fr_sat" "$run" "${fr_args[@]}"
done

# The statements of one request of each server, from MariaDB's general log (the other
# connections of callvane, e.g. the channel-info server's, may show in the same moment).
general_log() {
  local name=$1 file="$tmp/general-$2.log"
  shift 2
  sql -e "SET GLOBAL general_log_file = '$file'; SET GLOBAL general_log = 1"
  next_calling
  "$build/radius_load" "$@" "${common[@]}" --calling "$calling" --count 1 --time-limit 2 >/dev/null 2>&1 || true
  sleep 0.3
  sql -e "SET GLOBAL general_log = 0"
  statements_seen+=("$name:")
  while IFS= read -r line; do
    statements_seen+=("    ${line:0:400}")
  done < <(grep -P ' Query\t' "$file" | grep -v 'general_log' | sed 's/.* Query\t//')
}
statements_seen=()
general_log callvane cv "${cv_args[@]}"
general_log FreeRADIUS fr "${fr_args[@]}"

stop_pid "$fr_pid"
fr_pid=''

# --- callvane with the database stopped --------------------------------------------------
# Three loads one after the other at saturation: before (as many requests as the mean
# saturation rate answers in its time), while MariaDB is down, after its restart. The last
# two run for a fixed time, and their timeouts include the requests still open when it ran
# out (at most the window).
phase() {
  local label=$1 seconds=$2 count=${3:-100000000}
  load "${cv_args[@]}" "${common[@]}" --count "$count" --time-limit "$seconds" --timeout 1000
  rows+=("| callvane | $label (${L_elapsed} s) | $L_rate | $L_p50 / $L_p99 / $L_max | $L_sent / $L_acc / $L_rej / $L_to / $L_bad | | |")
  log "callvane $label: $L_rate answers/s, accepts $L_acc, rejects $L_rej, timeouts $L_to"
}
phase "database up" "$((t_before * 3))" "$((cv_sat * t_before))"
bash "$root/scripts/db-instance.sh" stop "$db_dir" >/dev/null
phase "database stopped" "$t_down"
bash "$root/scripts/db-instance.sh" start "$db_dir" "$db_port" >/dev/null
phase "database restarted" "$t_after"

load_end=$(loadavg)
cv_rss_end=$(vmrss_mib "$cv_pid") cv_hwm_end=$(vmhwm_mib "$cv_pid")
cv_routed_main=$cv_routed
stop_pid "$sim_pid"
stop_pid "$cv_pid"
sim_pid='' cv_pid=''

# --- memory: 100,000 users, 10,000 prefixes over 300 carriers, 1,000 gateways -------------
# Users in accesstable (RequireOstraSipAuthentication 0), so the routing database holds them.
log "memory run: 100,000 users, 10,000 carrier prefixes, 1,000 gateways"
sql redezidadordb -e "
  INSERT IGNORE INTO accesstable (UserName, Password)
    SELECT CONCAT('user', LPAD(seq, 6, '0')), CONCAT('pw', LPAD(seq, 6, '0')) FROM seq_1_to_100000;
  INSERT IGNORE INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, PrecedeNumberWithLAIN)
    SELECT seq, CONCAT('Bench carrier ', seq), CONCAT('9', LPAD(seq, 4, '0')), 1, 0 FROM seq_5_to_304;
  INSERT IGNORE INTO carrierprefix (CarrierId, Prefix, Priority, iMNPId)
    SELECT 5 + seq MOD 300, CONCAT('7', LPAD(seq, 5, '0')), 1, 1 FROM seq_1_to_9982;
  INSERT IGNORE INTO gateways (GatewayId, IPAddr, Flags, GWStatus, Name, SerialNumber,
    MaxSimultaneousChannels, GroupId, CustomerId, ChannelReduction, RadiusResponseIpAddr,
    RemotePort, RemotePassword)
  SELECT seq, CONCAT('127.1.', seq DIV 250, '.', seq MOD 250), 0, 0, CONCAT('Bench-', seq),
    CONCAT('QSN', LPAD(seq, 4, '0')), 1000, 1, 1, 100, '', 0, '' FROM seq_201_to_1000;"
read -r n_users n_prefixes n_carriers n_gateways < <(sql redezidadordb -e "
  SELECT (SELECT COUNT(*) FROM accesstable), (SELECT COUNT(*) FROM carrierprefix),
         (SELECT COUNT(*) FROM carriers), (SELECT COUNT(*) FROM gateways)")
write_cv_config "$tmp/cv-mem.ini" "RequireOstraSipAuthentication = 0"
cv_args=(--port "$cv_auth_port" --secret "$secret" --user user050000 --password pw050000)
start_callvane "$tmp/cv-mem.ini" 1000 '26201;1:1000,26202;1:64,26203;1:64'
sleep 6 # every gateway has reported at least once
rss_start=$(vmrss_mib "$cv_pid")
general_log "callvane, memory run" mem "${cv_args[@]}"
s0=$(ticks "$cv_pid") m0=$(ticks "$(mysqld_pid)")
load "${cv_args[@]}" "${common[@]}" --count 100000000 --time-limit "$t_mem"
s1=$(ticks "$cv_pid") m1=$(ticks "$(mysqld_pid)")
mem_cpu=$(awk -v s="$((s1 - s0))" -v m="$((m1 - m0))" -v hz="$hz" -v n="$((L_acc + L_rej))" \
  'BEGIN { if (n > 0) printf "%.3f / %.3f", s / hz / n * 1000, m / hz / n * 1000; else print "-" }')
mem_row="| callvane, $n_users users (accesstable), $n_prefixes prefixes of $n_carriers carriers, $n_gateways gateways | $rss_start MiB | $(vmrss_mib "$cv_pid") MiB | $(vmhwm_mib "$cv_pid") MiB | $L_rate answers/s, accepts $L_acc, rejects $L_rej, timeouts $L_to; CPU s per 1,000 answers: server / mysqld $mem_cpu |"
log "memory run: VmRSS $rss_start MiB after start, $(vmrss_mib "$cv_pid") MiB after the load"

# --- result ------------------------------------------------------------------------------
echo
echo "## callvane against FreeRADIUS $(freeradius -v 2>/dev/null | sed -n 's/.*Version \([^ ,]*\).*/\1/p' | head -n1) (rlm_sql_mysql)"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $load_start at the start and $load_end at the end;"
echo "radius_load window $window, $t_sat s per saturation run, $t_half s per half-rate run$( ((quick)) && echo ' (--quick)')."
echo
echo "| server | run | answers/s | latency p50 / p99 / max (ms) | sent / accepts / rejects / timeouts / bad | CPU s per 1,000 answers: server / mysqld | statements per answer: SELECT / INSERT / UPDATE |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
echo
echo "Saturation, mean of two runs: callvane $cv_sat answers/s, FreeRADIUS $fr_sat answers/s; RATIO callvane/FreeRADIUS = $ratio"
echo
if ((${#notes[@]})); then
  printf -- '- %s\n' "${notes[@]}"
else
  echo "Every request of the saturation and half-rate runs got an Access-Accept from both servers."
fi
echo
echo "Statements of one request (MariaDB general log):"
echo
echo '```'
printf '%s\n' "${statements_seen[@]}"
echo '```'
echo
echo "| memory run | VmRSS after start | VmRSS after load | VmHWM | load run |"
echo "| --- | --- | --- | --- | --- |"
per_call=$(awk -v a="$cv_rss_start" -v b="$cv_rss_end" -v n="$cv_routed_main" \
  'BEGIN { if (n > 0) printf "%.0f", (b - a) * 1048576 / n; else print "-" }')
echo "| callvane, the runs above (demo users, 200 gateways) | $cv_rss_start MiB | $cv_rss_end MiB | $cv_hwm_end MiB | $cv_routed_main Access-Accepts without an accounting stop, $per_call bytes each |"
echo "$mem_row"
