#!/usr/bin/env bash
# Routing with and without the number portability (iMNP) query, and the RADIUS accounting
# server, in one run of the whole callvane program: a private MariaDB with the demo data,
# gateway_sim playing 200 gateways, imnp_sim as the iMNP server (answering at once) and
# build/radius_load as the gateway (Access-Requests, or Accounting-Request Stops with
# --accounting). Prints a markdown report.
#
#   bench/imnp_accounting.sh [--quick] [--keep] [--build DIR] [--port-base N]
#
# --quick      short loads (a smoke test of the whole run)
# --keep       keep the temporary folder (logs, settings, CDR files, database) for a look
# --build DIR  build folder with callvane, radius_load, gateway_sim, imnp_sim, OstraDBUpd
#              (./build); the targets are built there first (a no-op when up to date)
# --port-base  first of ten loopback ports the run uses (34190)
#
# Everything the run starts is stopped by its PID at the end (callvane once on purpose with
# SIGKILL), and the temporary folder is removed.
# Exit status: 0 after a complete run, 1 when a server did not start or a step failed.
set -Eeuo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
quick=0
keep=0
base=34190
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --build) build=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
    --port-base) base=$2; shift ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "imnp_accounting: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# Ports: MariaDB, callvane (RADIUS, channel info, accounting, SIP, web administration),
# imnp_sim.
db_port=$base
cv_auth_port=$((base + 1))
cv_channel_port=$((base + 2))
cv_acct_port=$((base + 3))
cv_sip_port=$((base + 4))
cv_web_port=$((base + 5))
imnp_port=$((base + 6))

db_user=cvbench
db_password=bench-pw
secret=demo-secret
window=32
if ((quick)); then
  t_warm=1 t_sat=3 t_half=3 t_kill=2
else
  t_warm=3 t_sat=15 t_half=15 t_kill=5
fi

log() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { log "FAILED: $*"; exit 1; }

# --- what the run needs ------------------------------------------------------------------
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target callvane radius_load gateway_sim imnp_sim OstraDBUpd >/dev/null ||
  die "build of callvane, radius_load, gateway_sim, imnp_sim and OstraDBUpd"

tmp=$(mktemp -d /tmp/cv-imnp-acct.XXXXXX)
db_dir="$tmp/db"
cv_pid='' sim_pid='' imnp_pid='' load_pid=''

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  stop_pid "$load_pid"
  stop_pid "$sim_pid"
  stop_pid "$cv_pid"
  stop_pid "$imnp_pid"
  bash "$root/scripts/db-instance.sh" stop "$db_dir" >/dev/null 2>&1 || true
  if [ "$status" -ne 0 ] && [ -d "$tmp" ]; then
    for f in "$tmp"/cv-*/logfiles/*.log "$tmp"/cv.out "$tmp"/imnp.out; do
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
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
# Datagrams the kernel dropped for a full socket receive buffer (whole machine).
udp_drops() { awk '/^Udp:/ { if (seen) print $6; seen = 1 }' /proc/net/snmp; }

# Every radius_load run gets a Calling-Station-Id of its own: callvane repeats its cached
# answer to a request with the same identifier, calling and called number (a requester's
# retry), and each run counts the called numbers up from the same start.
calls=0
next_calling() {
  calls=$((calls + 1))
  printf -v calling '4930%06d' "$calls"
}

# One radius_load run; sets L_sent L_ok L_rej L_bad L_to L_elapsed L_rate L_p50 L_p99 L_max
# (L_ok: Access-Accepts, or verified Accounting-Responses with --accounting).
load() {
  local out drops0
  next_calling
  drops0=$(udp_drops)
  out=$("$build/radius_load" "$@" --calling "$calling" 2>&1) || true
  L_drops=$(($(udp_drops) - drops0))
  echo "$out" >>"$tmp/load.log"
  L_sent='' L_ok='' L_rej=0 L_bad='' L_to=''
  read -r L_sent L_ok L_rej L_bad L_to < <(echo "$out" |
    sed -n 's/^sent \([0-9]*\), accepts \([0-9]*\), rejects \([0-9]*\), bad \([0-9]*\), timeouts \([0-9]*\)$/\1 \2 \3 \4 \5/p') || true
  if [ -z "${L_sent:-}" ]; then
    read -r L_sent L_ok L_bad L_to < <(echo "$out" |
      sed -n 's/^sent \([0-9]*\), responses \([0-9]*\), bad \([0-9]*\), timeouts \([0-9]*\)$/\1 \2 \3 \4/p') || true
    L_rej=0
  fi
  L_elapsed='' L_rate=''
  read -r L_elapsed L_rate < <(echo "$out" |
    sed -n 's/^elapsed \([0-9.]*\) s, \([0-9]*\) answers\/s$/\1 \2/p') || true
  L_p50='' L_p99='' L_max=''
  read -r L_p50 L_p99 L_max < <(echo "$out" |
    sed -n 's/^latency p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms, max \([0-9.]*\) ms$/\1 \2 \3/p') ||
    true # no answers, no latency line
  [ -n "${L_sent:-}" ] || die "radius_load printed no counts: $out"
  L_p50=${L_p50:--} L_p99=${L_p99:--} L_max=${L_max:--}
}

auth_args=(--port "$cv_auth_port" --secret "$secret" --user gw-user --password demo-pass
  --called '49151######' --window "$window")
acct_args=(--accounting --port "$cv_acct_port" --secret "$secret" --user gw-user
  --called '49151######' --window "$window")

# Waits until callvane answers one Access-Request with an Access-Accept and one
# Accounting-Request with a verified Accounting-Response.
wait_ready() {
  local seconds=$1 ok=0
  for _ in $(seq 1 "$((seconds * 2))"); do
    kill -0 "$cv_pid" 2>/dev/null || die "callvane ended at start"
    next_calling
    if ((ok == 0)) && "$build/radius_load" "${auth_args[@]}" --calling "$calling" --count 1 \
      --time-limit 1 --timeout 400 2>/dev/null | grep -q 'accepts 1,'; then
      ok=1
    fi
    if ((ok == 1)) && "$build/radius_load" "${acct_args[@]}" --calling "$calling" --count 1 \
      --time-limit 1 --timeout 400 2>/dev/null | grep -q 'responses 1,'; then
      return 0
    fi
    sleep 0.5
  done
  die "callvane gave no Access-Accept and Accounting-Response within $seconds s"
}

# --- database ----------------------------------------------------------------------------
log "MariaDB on 127.0.0.1:$db_port, routing database with the demo data"
bash "$root/scripts/databases.sh" "$db_dir" "$db_port" "$db_user" "$db_password" --demo \
  --build "$build" >"$tmp/databases.log" 2>&1 || { cat "$tmp/databases.log" >&2; die "database set-up"; }
# 200 gateways of group 1 with room for 5,000 calls each (as in routing_vs_freeradius.sh:
# without accounting stops for the routed calls they stay booked until the next report).
sql redezidadordb -e "
  INSERT IGNORE INTO gateways (GatewayId, IPAddr, Flags, GWStatus, Name, SerialNumber,
    MaxSimultaneousChannels, GroupId, CustomerId, ChannelReduction, RadiusResponseIpAddr,
    RemotePort, RemotePassword)
  SELECT seq, CONCAT('127.0.', seq DIV 250, '.', seq MOD 250), 0, 0, CONCAT('Bench-', seq),
    CONCAT('QSN', LPAD(seq, 4, '0')), 5000, 1, 1, 100, '', 0, '' FROM seq_7_to_200;
  UPDATE gateways SET MaxSimultaneousChannels = 5000, GroupId = 1;
  UPDATE imnp SET IPAddress = '127.0.0.1', Port = $imnp_port;"

# --- iMNP server simulator ---------------------------------------------------------------
# Every answer carries the code 49151 (group 1 "Gateway" of the demo data) in front of the
# called number, so an answered query routes like the call without iMNP.
"$build/imnp_sim" --port "$imnp_port" --default-code 49151 --log "$tmp/imnp.log" \
  </dev/null >"$tmp/imnp.out" 2>&1 &
imnp_pid=$!
for _ in $(seq 1 50); do
  grep -q 'listening on' "$tmp/imnp.out" 2>/dev/null && break
  kill -0 "$imnp_pid" 2>/dev/null || die "imnp_sim ended at start"
  sleep 0.1
done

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

# start_callvane CONFIG WORKDIR
start_callvane() {
  mkdir -p "$2" "$tmp/run"
  chmod 700 "$tmp/run"
  XDG_RUNTIME_DIR="$tmp/run" "$build/callvane" --config "$1" "$2" </dev/null >>"$tmp/cv.out" 2>&1 &
  cv_pid=$!
  if [ -z "$sim_pid" ]; then
    "$build/gateway_sim" --count 200 --carriers '26201;1:5000' --load 0.01 --interval 5 \
      --duration 3600 --port "$cv_channel_port" >>"$tmp/sim.out" 2>&1 &
    sim_pid=$!
  fi
  wait_ready 30
}

rows=()
notes=()
declare -A sat_rate half_p50 half_p99

# measure NAME PID ARGS...: warm-up, two saturation runs (CPU of callvane per answer),
# two runs at half the mean saturation rate.
measure() {
  local name=$1 pid=$2
  shift 2
  load "$@" --count 100000000 --time-limit "$t_warm"
  local probe=${L_rate:-0}
  ((probe > 0)) || die "$name: nothing answered in the warm-up"
  local run s0 s1 rates=''
  for run in 1 2; do
    s0=$(ticks "$pid")
    load "$@" --count "$((probe * t_sat))" --time-limit "$((t_sat * 4 + 10))"
    s1=$(ticks "$pid")
    local answers=$((L_ok + L_rej))
    ((answers > 0)) || die "$name answered nothing at saturation"
    local cpu
    cpu=$(awk -v d="$((s1 - s0))" -v hz="$hz" -v n="$answers" 'BEGIN { printf "%.3f", d / hz / n * 1000 }')
    ((L_ok == L_sent)) || notes+=("$name, saturation run $run: $((L_sent - L_ok)) of $L_sent requests without a good answer (rejects $L_rej, timeouts $L_to, bad $L_bad)")
    rates="$rates $L_rate"
    rows+=("| $name | saturation, run $run | $L_rate | $L_p50 / $L_p99 / $L_max | $L_sent / $L_ok / $L_rej / $L_to / $L_bad | $L_drops | $cpu |")
    log "$name saturation run $run: $L_rate answers/s, good $L_ok of $L_sent"
  done
  sat_rate[$name]=$(awk '{ s = 0; for (i = 1; i <= NF; ++i) s += $i; printf "%.0f", s / NF }' <<<"$rates")
  local rate=$((sat_rate[$name] / 2))
  ((rate > 0)) || rate=1
  local p50s='' p99s=''
  for run in 1 2; do
    # The window is opened wide, so a stall of the server does not hold back the paced
    # requests (with 32 in flight a stall of a few ms would stop the clock of the load).
    load "$@" --window 256 --rate "$rate" --count "$((rate * t_half))" --time-limit "$((t_half * 2 + 10))"
    ((L_ok == L_sent)) || notes+=("$name at $rate/s, run $run: $((L_sent - L_ok)) of $L_sent requests without a good answer (rejects $L_rej, timeouts $L_to, bad $L_bad)")
    rows+=("| $name | $rate/s (half), run $run | $L_rate | $L_p50 / $L_p99 / $L_max | $L_sent / $L_ok / $L_rej / $L_to / $L_bad | $L_drops | |")
    p50s="$p50s $L_p50" p99s="$p99s $L_p99"
    log "$name at $rate/s run $run: p50 $L_p50 ms, p99 $L_p99 ms"
  done
  half_p50[$name]=$p50s half_p99[$name]=$p99s
}

# Lines of all CDR files of a working folder (the file is renamed at 100 MiB, which a
# saturation run passes).
cdr_lines() { { cat "$1"/CDR/CDR*.log 2>/dev/null || true; } | wc -l; }

load_start=$(loadavg)

# --- 1. routing without iMNP, and accounting ---------------------------------------------
write_cv_config "$tmp/cv-off.ini" "EnableiMNPConnection = 0"
log "callvane without iMNP on 127.0.0.1:$cv_auth_port (accounting $cv_acct_port), 200 gateways"
start_callvane "$tmp/cv-off.ini" "$tmp/cv-off"
sleep 5 # every gateway has reported at least once
queries_before=$(grep -c ' query called ' "$tmp/imnp.log" 2>/dev/null || true)
measure "routing, iMNP off" "$cv_pid" "${auth_args[@]}"
queries_off=$(($(grep -c ' query called ' "$tmp/imnp.log" 2>/dev/null || true) - queries_before))

cdr_before=$(cdr_lines "$tmp/cv-off")
log "accounting"
measure accounting "$cv_pid" "${acct_args[@]}"
sleep 1 # the last batch's line reaches the file before its answer anyway; late ones too
cdr_after=$(cdr_lines "$tmp/cv-off")
acct_answers=$(grep -h '^sent .*responses' "$tmp/load.log" |
  awk -F'[ ,]+' '{ s += $4 } END { print s + 0 }')
stop_pid "$cv_pid"
cv_pid=''

# --- 2. routing with iMNP: every request asks imnp_sim -----------------------------------
write_cv_config "$tmp/cv-on.ini" "EnableiMNPConnection = 1
UsePrefixAsiMNPCode = 0"
log "callvane with iMNP (imnp_sim on 127.0.0.1:$imnp_port)"
start_callvane "$tmp/cv-on.ini" "$tmp/cv-on"
queries_start=$(grep -c ' query called ' "$tmp/imnp.log" || true)
sent_start=$(grep -h '^sent .*accepts' "$tmp/load.log" | awk -F'[ ,]+' '{ s += $2 } END { print s + 0 }')
measure "routing, iMNP on" "$cv_pid" "${auth_args[@]}"
queries_on=$(($(grep -c ' query called ' "$tmp/imnp.log" || true) - queries_start))
sent_on=$(($(grep -h '^sent .*accepts' "$tmp/load.log" | awk -F'[ ,]+' '{ s += $2 } END { print s + 0 }') - sent_start))
stop_pid "$cv_pid"
cv_pid=''

# --- 3. kill -9 during an accounting load ------------------------------------------------
# A fresh working folder, so its CDR file holds this run's lines only.
log "accounting load with kill -9 of callvane after $t_kill s"
start_callvane "$tmp/cv-off.ini" "$tmp/cv-kill"
kill_cdr="$tmp/cv-kill/CDR/CDR.log"
kill_base=$(cdr_lines "$tmp/cv-kill") # the start-up probe's Stop lines
next_calling
"$build/radius_load" "${acct_args[@]}" --calling "$calling" --count 100000000 \
  --time-limit "$((t_kill + 3))" --timeout 1000 >"$tmp/kill-load.out" 2>&1 &
load_pid=$!
sleep "$t_kill"
kill -KILL "$cv_pid"
wait "$cv_pid" 2>/dev/null || true
cv_pid=''
wait "$load_pid" 2>/dev/null || true
load_pid=''
cat "$tmp/kill-load.out" >>"$tmp/load.log"
read -r k_sent k_answers k_bad k_to < <(sed -n \
  's/^sent \([0-9]*\), responses \([0-9]*\), bad \([0-9]*\), timeouts \([0-9]*\)$/\1 \2 \3 \4/p' \
  "$tmp/kill-load.out")
k_lines=$(($(cdr_lines "$tmp/cv-kill") - kill_base))
k_torn=no
if [ -s "$kill_cdr" ] && [ "$(tail -c 1 "$kill_cdr" | od -An -c | tr -d ' ')" != '\n' ]; then
  k_torn=yes
fi
# A single write() is not torn by SIGKILL in practice, so the torn last line that a
# power cut or a full disk can leave is made by hand: half a record without its line end.
fragment='Tue Jan  1 00:00:00 2030,Tue Jan  1 00:01:00 2030,60,4930'
printf '%s' "$fragment" >>"$kill_cdr"
log "restart after the kill: the torn last line gets its line end"
start_callvane "$tmp/cv-off.ini" "$tmp/cv-kill" # its probe writes one more Stop line
load "${acct_args[@]}" --count 100 --time-limit 10
r_answers=$L_ok
sleep 0.5
r_total=$(wc -l <"$kill_cdr")
r_nine=$(awk -F, 'NF == 10' "$kill_cdr" | wc -l)
# The day's "yesterday minutes" line of the maintenance job is not a record.
r_other=$(awk -F, 'NF != 10 && !/ yesterday minutes: /' "$kill_cdr" | wc -l)
r_fragment=$(grep -cxF "$fragment" "$kill_cdr" || true)
r_last_newline=$([ "$(tail -c 1 "$kill_cdr" | od -An -c | tr -d ' ')" = '\n' ] && echo yes || echo no)
stop_pid "$sim_pid"
sim_pid=''
stop_pid "$cv_pid"
cv_pid=''
stop_pid "$imnp_pid"
imnp_pid=''
imnp_summary=$(grep 'connections,' "$tmp/imnp.out" | tail -n 1 | sed 's/^imnp_sim: //')
load_end=$(loadavg)

# --- result ------------------------------------------------------------------------------
mean() { awk '{ s = 0; for (i = 1; i <= NF; ++i) s += $i; printf "%.3f", (NF ? s / NF : 0) }' <<<"$1"; }
off=${sat_rate["routing, iMNP off"]} on=${sat_rate["routing, iMNP on"]}
rate_ratio=$(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
p50_off=$(mean "${half_p50["routing, iMNP off"]}") p50_on=$(mean "${half_p50["routing, iMNP on"]}")
p50_added=$(awk -v a="$p50_on" -v b="$p50_off" 'BEGIN { printf "%.3f", a - b }')
verdict() { if eval "$1"; then echo met; else echo "not met"; fi; }
goal_imnp_rate=$(verdict "awk -v r=$rate_ratio 'BEGIN { exit !(r >= 0.5) }'")
goal_imnp_p50=$(verdict "awk -v d=$p50_added 'BEGIN { exit !(d < 1) }'")
acct=${sat_rate[accounting]}
acct_p99_worst=$(tr ' ' '\n' <<<"${half_p99[accounting]}" | sort -g | tail -n 1)
goal_acct_rate=$(verdict "((acct >= 10000))")
goal_acct_p99=$(verdict "awk -v p=$acct_p99_worst 'BEGIN { exit !(p < 5) }'")
goal_kill=$(verdict "((k_lines >= k_answers))")
goal_torn=$(verdict "((r_fragment == 1 && r_other == 1 && r_total == r_nine + 1)) && [ $r_last_newline = yes ]")

echo
echo "## iMNP routing and accounting"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $load_start at the start and $load_end at the end;"
echo "radius_load window $window at saturation and 256 at half rate, $t_sat s per saturation run, $t_half s per half-rate run$( ((quick)) && echo ' (--quick)')."
echo
echo "| case | run | answers/s | latency p50 / p99 / max (ms) | sent / good / rejects / timeouts / bad | UDP receive-buffer drops (machine) | callvane CPU s per 1,000 answers |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
echo
if ((${#notes[@]})); then
  printf -- '- %s\n' "${notes[@]}"
else
  echo "Every request of the runs above got a good answer (Access-Accept, or a verified Accounting-Response)."
fi
echo
echo "iMNP queries seen by imnp_sim: $queries_off while iMNP was off; $queries_on while it was on, for $sent_on Access-Requests of the measured runs (imnp_sim: $imnp_summary)."
echo "CDR lines written during the accounting runs: $((cdr_after - cdr_before)), verified Accounting-Responses: $acct_answers."
echo
echo "kill -9 after ${t_kill} s of accounting load at saturation: sent $k_sent, verified answers $k_answers (bad $k_bad, timeouts $k_to),"
echo "CDR lines of the load in the file after the kill $k_lines (file ended inside a line: $k_torn)."
echo "Restart after appending a torn half line: $r_total lines, $r_nine with exactly 9 commas, $r_other other (the half line: $r_fragment),"
echo "file ends with a line end: $r_last_newline; $r_answers of 100 further Stops answered."
echo
echo "| goal | result |"
echo "| --- | --- |"
echo "| iMNP keeps at least half the rate without it | $goal_imnp_rate: $on / $off answers/s = $rate_ratio |"
echo "| iMNP adds under 1 ms at p50 (half load) | $goal_imnp_p50: p50 $p50_on ms with, $p50_off ms without (+$p50_added ms) |"
echo "| accounting at least 10,000 Accounting-Requests/s | $goal_acct_rate: $acct/s |"
echo "| accounting p99 below 5 ms at half load | $goal_acct_p99: worst p99 $acct_p99_worst ms |"
echo "| no answered CDR line missing after kill -9 | $goal_kill: $k_lines lines >= $k_answers answers |"
echo "| the next start completes a torn last line | $goal_torn |"
