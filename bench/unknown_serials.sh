#!/bin/bash
# A flood of made-up serial numbers at the channel-info server: gateway_sim plays N
# gateways whose serials have no gateways row; channel_server prints the gateway objects it
# keeps (MaxUnknownGateways, 1,000 by default) and its resident memory once a second.
#
#   bench/unknown_serials.sh DB_PORT DB_USER DB_PASSWORD [SERIALS] [PORT]
set -euo pipefail
db_port=$1 db_user=$2 db_password=$3 serials=${4:-10000} port=${5:-47411}
build=${BUILD:-build}
cmake --build "$build" -j2 --target channel_server gateway_sim > /dev/null
"$build/bench/channel_server" --db-port "$db_port" --db-user "$db_user" \
  --db-password "$db_password" --database cvbench_unknown --port "$port" --gateways 1 \
  --duration 14 &
server=$!
sleep 2
"$build/gateway_sim" --count "$serials" --serial-format "FAKE%05d" --interval 0 --duration 8 \
  --port "$port" --carriers '26201;1:8' | tail -2
wait "$server"
