#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the agent.
#
# As root, the agent is made into its Debian package and installed with apt on a Debian 12
# machine booted with systemd (tests/e2e/agent/debian_test.sh; the machine's tree is built once
# and kept in /var/cache/corvane-test, and every boot starts from it afresh). There the user
# alice logs in and runs the client without a desktop; the client starts the network
# extension through polkit; alice's curl to a managed host is steered by the kernel rules and
# carried through the tunnel to the local test gateway, an unmanaged host is reached directly
# and a blocked one refused; `corvane-diag watch` works for alice and not for bob; then
# `apt purge` leaves the machine as it was. Nothing of the real machine's network, rules or
# agent files changes.
#
# As any other user, the daemon alone runs on loopback. The gateway serves its API, its CONNECT
# proxy and its tunnel endpoint with a managed host "ai.corvane.test"; `corvaned agent` logs in
# with a token the gateway made, in Proxy mode, and sets its PAC in a file that stands for the
# desktop's proxy settings. curl then goes through the local proxy to the managed host (carried
# through the gateway) and to an unmanaged one (passed directly), and the daemon's connection
# log shows both. Everything the script starts is stopped when it ends.
#
# The package installs and the build go to a log file, one line per stage; its path is shown
# when a stage fails.
#
#   BUILD_PRESET=asan ./scripts/run-agent.sh    # the sanitizer build instead of release
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
preset=${BUILD_PRESET:-release}
log=${TMPDIR:-/tmp}/corvane-run-agent.log
: >"$log"

# stage "what" CMD...: runs CMD into the log, with one line for the reader.
stage() {
  local what=$1
  shift
  printf '%s ... ' "$what"
  if "$@" >>"$log" 2>&1; then
    echo done
  else
    echo failed
    tail -n 20 "$log"
    echo "the whole log: $log"
    exit 1
  fi
}

stage "Installing the Debian packages the build needs" ./scripts/install-deps.sh
stage "Configuring the $preset build" cmake --preset "$preset"
if [ "$(id -u)" = 0 ]; then
  stage "Building the agent's programs and the local test gateway" \
    cmake --build --preset "$preset" -j "${BUILD_JOBS:-$(nproc)}" --target corvaned corvaneh corvane corvane-diag \
    corvane.proxy corvanene corvane-test-gateway
  stage "Preparing the Debian 12 machine (made once, then kept)" "$root/tests/e2e/agent/machine.sh" tree
  exec "$root/tests/e2e/agent/debian_test.sh" "$root/build/$preset"
fi
stage "Building the daemon and the local test gateway" \
  cmake --build --preset "$preset" -j "${BUILD_JOBS:-$(nproc)}" --target corvaned corvane-test-gateway

daemon=$root/build/$preset/daemon/corvaned
gateway=$root/build/$preset/tests/fixtures/gateway/corvane-test-gateway

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-run.XXXXXX")
gw_pid=""
agent_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$gw_pid" ] && kill -0 "$gw_pid" 2>/dev/null; then
    kill -TERM "$gw_pid" 2>/dev/null || true
    wait "$gw_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    if "$@"; then return 0; fi
    if [ -n "$agent_pid" ] && ! kill -0 "$agent_pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

echo "== starting the local test gateway"
"$gateway" --tunnel --connect-proxy --managed ai.corvane.test \
  --token-out "$work/token" --ca-out "$work/gateway-ca.pem" --url-out "$work/url" \
  --origin-out "$work/origin-port" >"$work/gateway.log" 2>&1 &
gw_pid=$!
wait_for 30 test -s "$work/origin-port" || { cat "$work/gateway.log"; echo "the gateway did not start"; exit 1; }
api=$(cat "$work/url")
origin_port=$(cat "$work/origin-port")
echo "gateway: $api, origin: 127.0.0.1:$origin_port"

# The daemon's trust: the machine's roots and the gateway's test CA, which also signs the
# gateway's interception certificates (the signing-CA check).
cat /etc/ssl/certs/ca-certificates.crt "$work/gateway-ca.pem" >"$work/roots.pem"
# A desktop with one network service whose proxy setting is off.
echo '{"primary":"Wired","services":[{"name":"Wired","url":"","enabled":false,"unmanaged":false}]}' \
  >"$work/proxy-settings.json"
mkdir -p "$work/home" "$work/sockets" "$work/lock"

echo "== starting corvaned agent"
env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  SSL_CERT_FILE="$work/roots.pem" CORVANE_SOCKET_DIR="$work/sockets" CORVANE_LOCK_DIR="$work/lock" \
  CORVANE_PROXY_SETTINGS="file:$work/proxy-settings.json" \
  "$daemon" agent --api "$api" --ca "$work/gateway-ca.pem" --token-file "$work/token" \
  --use-dynamic-port --log-level debug --no-log-file >"$work/agent.log" 2>&1 &
agent_pid=$!

# The session is up once the PAC it sets points at the local proxy.
pac_set() { grep -q '"enabled":true' "$work/proxy-settings.json"; }
if ! wait_for 60 pac_set; then
  sed 's/\x1b\[[0-9;]*m//g' "$work/agent.log" | tail -n 40
  echo "the agent did not set its PAC"
  exit 1
fi
pac_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/_pellory/proxy\.pac' "$work/proxy-settings.json")
proxy=${pac_url%/_pellory/proxy.pac}
echo "system PAC: $pac_url"
curl -s --noproxy "*" "$pac_url" | sed "s/^/  /" | head -n 20
echo

echo "== curl through the local proxy"
# The local proxy takes CONNECT; --proxytunnel makes curl use it for plain HTTP too.
echo "-- managed host ai.corvane.test (through the gateway):"
curl -sS -m 20 --proxytunnel -x "$proxy" "http://ai.corvane.test:$origin_port/"
echo "-- unmanaged host localhost (direct):"
curl -sS -m 20 --proxytunnel -x "$proxy" "http://localhost:$origin_port/"

echo "== connection log"
conn_log=$(sed 's/\x1b\[[0-9;]*m//g' "$work/agent.log" | grep -o 'Logging connections to file.*path=[^ ]*' |
  sed 's/.*path=//' | head -n 1)
wait_for 10 grep -q 'host=localhost' "$conn_log" || true
grep 'Connection closed' "$conn_log" | grep -E "host=(ai\.corvane\.test|localhost) port=$origin_port" || {
  echo "no connection lines in $conn_log"
  exit 1
}

echo "== stopping the agent"
kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_pid=""
sed 's/\x1b\[[0-9;]*m//g' "$work/agent.log" | grep -E 'Sent stop ping|Disabling corvane|Daemon agent stopped' || true
