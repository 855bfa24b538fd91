#!/usr/bin/env bash
# SIP routing benchmark against kamailio: callvane and kamailio, both stateless redirect
# servers (INVITE -> 302 naming a gateway), answer the same load generator (build/sip_load,
# same options) over UDP and TCP. Prints a markdown table.
#
#   bench/sip_vs_kamailio.sh [--quick] [--keep] [--build DIR] [--port-base N] [--kamailio-only]
#
# --quick          short loads (a smoke test of the whole run)
# --keep           keep the temporary folder (logs, configurations, database) for a look
# --build DIR      build folder with callvane, sip_load, gateway_sim, OstraDBUpd (./build);
#                  the targets are built there first (a no-op when they are up to date)
# --port-base N    first of ten loopback ports the run uses (34140)
# --kamailio-only  measure kamailio alone (no database, no callvane)
#
# callvane runs with Digest off (RequireSipAuthentication 0, RequireOstraSipAuthentication
# 0) on the demo data with 200 gateways played by gateway_sim; its two paths are a direct
# route (called numbers 49301..., a groupdetails row with GroupFlag 1, UsePrefixAsiMNPCode
# on) and routing to live gateways (49151..., carrier prefix, channel model). kamailio
# (bench/kamailio/kamailio.cfg) picks the same 200 gateway addresses round-robin from a
# dispatcher list. A last callvane-only run answers Digest challenges
# (RequireSipAuthentication 1, user sip-trunk of the demo data).
#
# Needs root for the Debian package kamailio (installed when missing). The packaged service
# is never used: kamailio runs in the foreground with a private configuration on a port of
# this run. Everything the run starts is stopped by its PID at the end.
# Exit status: 0 after a complete run, 1 when a server did not start or a step failed.
set -Eeuo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
quick=0
keep=0
kamailio_only=0
base=34140
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --kamailio-only) kamailio_only=1 ;;
    --build) build=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
    --port-base) base=$2; shift ;;
    -h | --help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "sip_vs_kamailio: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# Ports: MariaDB, callvane (RADIUS, channel info, accounting, SIP, web administration),
# kamailio (UDP and TCP).
db_port=$base
cv_auth_port=$((base + 1))
cv_channel_port=$((base + 2))
cv_acct_port=$((base + 3))
cv_sip_port=$((base + 4))
cv_web_port=$((base + 5))
k_sip_port=$((base + 6))

db_user=cvbench
db_password=bench-pw
# Load shapes, the same for both servers. UDP: 4 sockets sharing a window of 64. TCP: 32
# connections with one INVITE in flight each, as a gateway farm's trunks would be.
udp_shape=(--transport udp --sockets 4 --window 64)
tcp_shape=(--transport tcp --sockets 32 --window 32)
if ((quick)); then
  t_warm=1 t_sat=3 t_half=3
else
  t_warm=3 t_sat=15 t_half=15
fi

log() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { log "FAILED: $*"; exit 1; }

# --- what the run needs ------------------------------------------------------------------
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(sip_load)
((kamailio_only)) || targets+=(callvane gateway_sim OstraDBUpd)
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null || die "build of ${targets[*]}"
if ! command -v kamailio >/dev/null; then
  log "installing kamailio"
  flock /tmp/apt.lock apt-get install -y kamailio >/dev/null || die "apt-get install kamailio"
fi
k_modules=$(dirname "$(dpkg -L kamailio | grep -m1 '/modules/sl.so$')")
[ -d "$k_modules" ] || die "no kamailio modules folder"

tmp=$(mktemp -d /tmp/cv-vs-kamailio.XXXXXX)
db_dir="$tmp/db"
cv_pid='' sim_pid='' k_pid=''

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
  stop_pid "$k_pid"
  ((kamailio_only)) || bash "$root/scripts/db-instance.sh" stop "$db_dir" >/dev/null 2>&1 || true
  if [ "$status" -ne 0 ] && [ -d "$tmp" ]; then
    for f in "$tmp"/cv-work/logfiles/*.log "$tmp"/cv.out "$tmp"/kamailio.log; do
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

# CPU time (user + system, clock ticks) of a process, its threads and its child processes
# (kamailio answers in forked children).
ticks() {
  local pid total=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
# Datagrams the kernel dropped at the server's UDP socket (receive buffer full), from the
# last column of /proc/net/udp for 127.0.0.1:PORT.
udp_drops() {
  awk -v local="$(printf '0100007F:%04X' "$1")" '$2 == local { d += $NF } END { print d + 0 }' /proc/net/udp
}

# One sip_load run; sets R_sent R_redirects R_other R_codes R_timeouts R_stray R_late
# R_challenges R_retransmissions R_rate R_p50 R_p90 R_p99 R_max from its RESULT line, and
# R_drops (datagrams dropped at the server's full UDP receive buffer during the run) and
# R_open (seconds the sockets or connections took to open).
load() {
  local out drops0 port
  port=$(sed -n 's/.*--port \([0-9]*\).*/\1/p' <<<"$*")
  drops0=$(udp_drops "$port")
  out=$("$build/sip_load" "$@" 2>&1) || true
  R_drops=$(($(udp_drops "$port") - drops0))
  R_open=$(sed -n 's/^\(connections\|sockets\) opened in \([0-9.]*\) s$/\2/p' <<<"$out")
  echo "$out" >>"$tmp/load.log"
  local result
  result=$(grep '^RESULT ' <<<"$out" | tail -n1)
  [ -n "$result" ] || die "sip_load printed no result: $out"
  local field
  for field in sent redirects other codes timeouts stray late challenges retransmissions rate \
    p50 p90 p99 max; do
    printf -v "R_$field" '%s' "$(tr ' ' '\n' <<<"$result" | sed -n "s/^$field=//p")"
  done
}

# Waits until a server answers one INVITE with a 302 and a Contact.
wait_redirect() {
  local name=$1 pid=$2 port=$3 called=$4 seconds=$5
  for _ in $(seq 1 "$((seconds * 2))"); do
    kill -0 "$pid" 2>/dev/null || die "$name ended at start"
    if "$build/sip_load" --port "$port" --called "$called" --count 1 --duration 1 \
      --timeout 400 2>/dev/null | grep -q '^RESULT .* redirects=1 '; then
      return 0
    fi
    sleep 0.5
  done
  die "$name gave no 302 within $seconds s"
}

gateway_ips() {
  if ((kamailio_only)); then
    # The addresses the routing database gets below.
    for seq in $(seq 1 200); do echo "127.0.$((seq / 250)).$((seq % 250))"; done
  else
    sql redezidadordb -e "SELECT IPAddr FROM gateways WHERE GroupId = 1 ORDER BY GatewayId"
  fi
}

# --- database and callvane ---------------------------------------------------------------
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
UsePrefixAsiMNPCode = 1
RequireOstraSipAuthentication = 0
$extra
INI
}

start_callvane() {
  mkdir -p "$tmp/cv-work" "$tmp/run"
  chmod 700 "$tmp/run"
  XDG_RUNTIME_DIR="$tmp/run" "$build/callvane" --config "$1" "$tmp/cv-work" </dev/null >>"$tmp/cv.out" 2>&1 &
  cv_pid=$!
  "$build/gateway_sim" --count 200 --carriers '26201;1:5000' --load 0.01 --interval 5 \
    --duration 3600 --port "$cv_channel_port" >>"$tmp/sim.out" 2>&1 &
  sim_pid=$!
}

if ! ((kamailio_only)); then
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
  write_cv_config "$tmp/cv.ini" "RequireSipAuthentication = 0"
  log "callvane on 127.0.0.1:$cv_sip_port (SIP), gateway_sim playing 200 gateways"
  start_callvane "$tmp/cv.ini"
  wait_redirect callvane "$cv_pid" "$cv_sip_port" '49301#####' 30
  sleep 5 # every gateway has reported at least once
  wait_redirect callvane "$cv_pid" "$cv_sip_port" '49151######' 10
fi

# --- kamailio ----------------------------------------------------------------------------
gateway_ips | awk '{ print "1 sip:" $1 ":5060" }' >"$tmp/dispatcher.list"
sed -e "s|@SIP_PORT@|$k_sip_port|" -e "s|@DISPATCHER_LIST@|$tmp/dispatcher.list|" \
  -e "s|^mpath=.*|mpath=\"$k_modules/\"|" "$root/bench/kamailio/kamailio.cfg" >"$tmp/kamailio.cfg"
kamailio -c -f "$tmp/kamailio.cfg" >"$tmp/kamailio.log" 2>&1 || { cat "$tmp/kamailio.log" >&2; die "kamailio configuration check"; }
k_version=$(kamailio -v 2>/dev/null | sed -n 's/^version: kamailio \([^ ]*\).*/\1/p')
log "kamailio $k_version on 127.0.0.1:$k_sip_port, $(wc -l <"$tmp/dispatcher.list") gateways in its dispatcher list"
kamailio -DD -E -m 64 -M 8 -f "$tmp/kamailio.cfg" </dev/null >>"$tmp/kamailio.log" 2>&1 &
k_pid=$!
wait_redirect kamailio "$k_pid" "$k_sip_port" '49151######' 20

# --- the cases ---------------------------------------------------------------------------
# name | pid | port | called pattern
cases=("kamailio|k|$k_sip_port|49151######")
if ! ((kamailio_only)); then
  cases+=("callvane, direct route|cv|$cv_sip_port|49301#####")
  cases+=("callvane, live gateways|cv|$cv_sip_port|49151######")
fi
pid_of() { if [ "$1" = k ]; then echo "$k_pid"; else echo "$cv_pid"; fi; }

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
load_start=$(loadavg)
rows=()
notes=()
declare -A sat half_p99

check() {
  local label=$1
  ((R_redirects == R_sent)) ||
    notes+=("$label: $((R_sent - R_redirects)) of $R_sent INVITEs got no 302 with Contact (other answers $R_codes, timeouts $R_timeouts)")
  ((R_stray == 0)) || notes+=("$label: $R_stray stray answers")
  ((R_retransmissions == 0)) ||
    notes+=("$label: $R_retransmissions INVITEs sent again after T1 without answer ($R_late late answers; $R_drops datagrams dropped at the server's full UDP receive buffer)")
  if awk -v t="$R_open" 'BEGIN { exit !(t >= 0.5) }'; then
    notes+=("$label: the load generator's connections took $R_open s to open (not part of the run's time)")
  fi
}

for transport in udp tcp; do
  # Paced runs: a larger window, so a stall shows as latency rather than as a pause in
  # sending (over TCP at most 8 INVITEs in flight on one connection).
  if [ "$transport" = udp ]; then
    shape=("${udp_shape[@]}") half_window=4096
  else
    shape=("${tcp_shape[@]}") half_window=256
  fi
  for c in "${cases[@]}"; do
    IFS='|' read -r name who port called <<<"$c"
    load --port "$port" --called "$called" "${shape[@]}" --duration "$t_warm"
  done
  # Saturation, two runs alternating between the servers.
  declare -A sum=()
  for run in 1 2; do
    for c in "${cases[@]}"; do
      IFS='|' read -r name who port called <<<"$c"
      pid=$(pid_of "$who")
      t0=$(ticks "$pid")
      load --port "$port" --called "$called" "${shape[@]}" --duration "$t_sat"
      t1=$(ticks "$pid")
      cpu=$(awk -v d="$((t1 - t0))" -v hz="$hz" -v n="$((R_redirects + R_other))" \
        'BEGIN { if (n > 0) printf "%.3f", d / hz / n * 1000; else print "-" }')
      sum[$name]=$((${sum[$name]:-0} + R_rate))
      check "$name, $transport, saturation run $run"
      rows+=("| $name | $transport | saturation, run $run | $R_rate | $R_p50 / $R_p90 / $R_p99 / $R_max | $R_sent / $R_redirects / $R_other / $R_timeouts | $cpu |")
      log "$name $transport saturation run $run: $R_rate answers/s, p99 $R_p99 ms, timeouts $R_timeouts"
    done
  done
  for c in "${cases[@]}"; do
    IFS='|' read -r name _ _ _ <<<"$c"
    sat["$name|$transport"]=$((sum[$name] / 2))
  done
  # Latency at half of each server's own saturation rate (open loop, room for stalls).
  for c in "${cases[@]}"; do
    IFS='|' read -r name who port called <<<"$c"
    rate=$((sat["$name|$transport"] / 2))
    ((rate > 0)) || rate=1
    load --port "$port" --called "$called" "${shape[@]}" --window "$half_window" \
      --rate "$rate" --duration "$t_half"
    check "$name, $transport, $rate INVITEs/s"
    half_p99["$name|$transport"]=$R_p99
    rows+=("| $name | $transport | $rate INVITEs/s | $R_rate | $R_p50 / $R_p90 / $R_p99 / $R_max | $R_sent / $R_redirects / $R_other / $R_timeouts | |")
    log "$name $transport at $rate/s: p50 $R_p50 ms, p99 $R_p99 ms"
  done
done

# --- callvane with Digest ----------------------------------------------------------------
digest_row=''
if ! ((kamailio_only)); then
  stop_pid "$cv_pid"
  cv_pid=''
  write_cv_config "$tmp/cv-digest.ini" "RequireSipAuthentication = 1"
  XDG_RUNTIME_DIR="$tmp/run" "$build/callvane" --config "$tmp/cv-digest.ini" "$tmp/cv-work" </dev/null >>"$tmp/cv.out" 2>&1 &
  cv_pid=$!
  for _ in $(seq 1 60); do
    "$build/sip_load" --port "$cv_sip_port" --called '49301#####' --user sip-trunk \
      --password trunk-pass --count 1 --duration 1 --timeout 400 2>/dev/null |
      grep -q '^RESULT .* redirects=1 ' && break
    kill -0 "$cv_pid" 2>/dev/null || die "callvane (Digest) ended at start"
    sleep 0.5
  done
  load --port "$cv_sip_port" --called '49301#####' --user sip-trunk --password trunk-pass \
    "${udp_shape[@]}" --duration "$t_sat"
  check "callvane, Digest, udp"
  digest_row="| callvane only, Digest (401, then INVITE with Authorization), direct route | udp | saturation | $R_rate | $R_p50 / $R_p90 / $R_p99 / $R_max | $R_sent / $R_redirects / $R_other / $R_timeouts | |"
  log "callvane Digest: $R_rate answers/s, challenges $R_challenges"
fi
load_end=$(loadavg)

# --- result ------------------------------------------------------------------------------
echo
echo "## callvane against kamailio $k_version (stateless redirect, dispatcher round robin)"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $load_start at the start and $load_end at the end;"
echo "sip_load UDP: ${udp_shape[*]}; TCP: ${tcp_shape[*]}; $t_sat s per saturation run, $t_half s per half-rate run$( ((quick)) && echo ' (--quick)')."
echo
echo "| server | transport | run | answers/s | latency p50 / p90 / p99 / max (ms) | sent / 302 / other / timeouts | server CPU s per 1,000 answers |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
[ -z "$digest_row" ] || echo "$digest_row"
echo
for transport in udp tcp; do
  k=${sat["kamailio|$transport"]}
  line="Saturation $transport, mean of two runs: kamailio $k answers/s"
  for c in "${cases[@]:1}"; do
    IFS='|' read -r name _ _ _ <<<"$c"
    v=${sat["$name|$transport"]}
    ratio=$(awk -v a="$v" -v b="$k" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    line+="; $name $v answers/s, RATIO callvane/kamailio = $ratio"
    goal_rate=$(awk -v r="$ratio" 'BEGIN { print (r >= 1 ? "met" : "not met") }')
    goal_p99=$(awk -v p="${half_p99["$name|$transport"]}" 'BEGIN { print (p != "" && p < 2 ? "met" : "not met") }')
    notes+=("Goal, $name, $transport: rate at least kamailio's $goal_rate ($ratio); p99 below 2 ms at half load $goal_p99 (${half_p99["$name|$transport"]} ms)")
  done
  echo "$line"
  echo
done
if ((${#notes[@]})); then
  printf -- '- %s\n' "${notes[@]}"
fi
