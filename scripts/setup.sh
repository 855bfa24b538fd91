#!/usr/bin/env bash
# Installs, only when missing, every Debian package that building, running and testing
# Callvane needs. Safe to run again: it asks apt only for what is not installed yet.
set -euo pipefail

packages=(
  build-essential cmake ccache pkg-config clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libmysql++-dev libmariadb-dev mariadb-server mariadb-client
  libosip2-dev libre2-dev libasio-dev libcpp-httplib-dev libboost-dev nlohmann-json3-dev libssl-dev
  freeradius-utils sip-tester python3-aiosmtpd time afl++
  chromium
  openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js with npm runs the browser tests; a machine may already have its own build of it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  # Debian starts mariadb-server's own service on install; the project never uses it,
  # so keep package scripts from starting services at all.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod +x "$policy"
    created_policy=1
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ "$created_policy" -eq 0 ] || "${sudo_cmd[@]}" rm -f "$policy"
else
  echo "setup: all packages present"
fi
