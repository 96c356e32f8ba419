#!/usr/bin/env bash
# The whole agent on a machine of its own (sandbox.sh), as a user meets it: the local test
# gateway (API, CONNECT proxy, tunnel endpoint) on the machine's loopback, corvaned and
# corvaneh started by their units, the network extension with its kernel rules, started by the
# control library through its unit, and the menu-bar client corvane without a desktop. It shows
# curl to a managed host carried through the tunnel, to an unmanaged host going direct and to a
# denied host refused, the connection log, `corvane-diag watch`, what the gateway received
# (the discovery report among it) and the client's status. At the end, or on Ctrl-C, it stops
# everything it started and removes every rule and namespace.
#
#   run-on-machine.sh BUILD_DIR        as root; KEEP=1 keeps the logs (the folder is named)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run-on-machine.sh needs root (namespaces, kernel rules)" >&2; exit 1; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
gateway=$build/tests/fixtures/gateway/corvane-test-gateway
[ -x "$gateway" ] || { echo "$gateway is not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-machine.XXXXXX")
box=$work/machine
pids=()

say() { printf '\n== %s\n' "$*"; }
on_machine() { "$here/sandbox.sh" machine "$box" "$@"; }
on_internet() { "$here/sandbox.sh" internet "$box" "$@"; }
plain() { sed 's/\x1b\[[0-9;]*m//g'; }
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "gave up waiting for: $*" >&2
  return 1
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  if [ -f "$box/tag" ]; then
    say "Stopping everything"
    on_machine systemctl stop corvaneh.service corvaned.service
    on_machine systemctl disable --now corvane.proxy.service
    exec 7>&- 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    if on_machine nft list table inet corvane >/dev/null 2>&1; then
      echo "the extension's table was left: removing it"
      on_machine /usr/lib/corvane/corvane.proxy --cleanup
    fi
    [ -n "${KEEP:-}" ] && cp -r "$box/layers/var-log/upper" "$work/logs"
    "$here/sandbox.sh" down "$box"
    echo "every process stopped; the namespaces went with their rules"
  fi
  if [ -n "${KEEP:-}" ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "The machine: its own network (192.0.2.1, internet at 192.0.2.2) and system folders"
"$here/sandbox.sh" up "$box" "$build"

say "The internet's web site, and the site behind the gateway"
on_internet /usr/bin/python3 "$here/origin.py" 0.0.0.0 80 direct >"$work/internet.log" 2>&1 &
pids+=($!)
on_machine /usr/bin/python3 "$here/origin.py" 127.0.0.1 80 behind >"$work/behind.log" 2>&1 &
pids+=($!)

say "The local test gateway on https://127.0.0.1:8443"
on_machine "$gateway" --listen 127.0.0.1:8443 --dir "$here/gateway" \
  --tunnel --connect-proxy --managed chat.ai.test --managed denied.ai.test --block denied.ai.test:80 \
  --token-out "$work/token" --ca-out "$work/ca.pem" --record-out "$work/gateway.record" >"$work/gateway.log" 2>&1 &
pids+=($!)
wait_for 30 test -s "$work/ca.pem" || { cat "$work/gateway.log"; exit 1; }
wait_for 30 grep -q '^https://' "$work/gateway.log"

say "The agent's settings: /etc/xdg/corvane/corvane.yaml, the token file, the gateway's CA (trusted)"
on_machine install -D -m 0600 "$work/token" /etc/corvane/token
on_machine install -D -m 0644 "$work/ca.pem" /etc/corvane/gateway-ca.pem
on_machine install -D -m 0644 "$work/ca.pem" /usr/local/share/ca-certificates/corvane-test-gateway.crt
on_machine update-ca-certificates >/dev/null 2>&1
on_machine install -D -m 0644 "$here/corvane.yaml" /etc/xdg/corvane/corvane.yaml
grep -v '^#' "$here/corvane.yaml"
say "An AI application's MCP server on the machine (/root/.quillo/mcp.json), for the scanner to find"
on_machine install -D -m 0644 "$here/mcp.json" /root/.quillo/mcp.json
cat "$here/mcp.json"

say "The client corvane (no desktop: its menu is printed on request), then corvaned and corvaneh"
mkfifo "$work/client.in"
on_machine sh -c "exec /usr/lib/corvane/corvane systray <$work/client.in" >"$work/client.log" 2>&1 &
pids+=($!)
exec 7<>"$work/client.in"
on_machine systemctl enable --now corvaned.service corvaneh.service
on_machine systemctl show -p ActiveState -p MainPID corvaned.service corvaneh.service | paste -sd ' '
echo "waiting for the daemon's session to steer through the extension ..."
if ! wait_for 120 on_machine nft list table inet corvane; then
  on_machine sh -c 'tail -n 30 /var/log/units/corvaned.service.log' | plain
  exit 1
fi
wait_for 30 grep -q '^CONNECT 127.0.0.1:8443' "$work/gateway.record" || echo "the tunnel is not up: the gateway's proxy stands in"
say "The extension's kernel rules (nftables table inet corvane, chain output)"
on_machine nft list chain inet corvane output | sed -n '/hook/,/}/p'

say "curl http://chat.ai.test/ (managed): steered by the kernel, carried through the tunnel"
on_machine curl -sS --max-time 20 http://chat.ai.test/
say "curl http://news.example.test/ (unmanaged): direct"
on_machine curl -sS --max-time 20 http://news.example.test/
say "curl http://denied.ai.test/ (managed, blocked by the gateway's policy): refused with its block page"
on_machine curl -sS --max-time 20 -w 'HTTP status %{http_code}\n' http://denied.ai.test/ || true

say "corvane-diag watch, while curl runs again"
on_machine corvane-diag watch >"$work/watch.log" 2>&1 &
watch_pid=$!
pids+=("$watch_pid")
sleep 1
on_machine curl -s --max-time 20 -o /dev/null http://chat.ai.test/
on_machine curl -s --max-time 20 -o /dev/null http://news.example.test/
sleep 1
kill "$watch_pid" 2>/dev/null || true
plain <"$work/watch.log"

say "The connection log (/var/log/corvane/corvane.connections.log)"
on_machine cat /var/log/corvane/corvane.connections.log | plain | grep 'Connection closed' | tail -n 8

say "What the gateway received: the tunnel and its streams, and the discovery report"
echo "waiting for the scanner's first report (1 to 60 s after it starts, at random) ..."
wait_for 90 grep -q 'agentdiscovery' "$work/gateway.record" || true
grep -E '^CONNECT|^tunnel stream' "$work/gateway.record" | sort | uniq -c
grep -m1 'agentdiscovery' "$work/gateway.record" | cut -c1-600 || echo "no discovery report yet"

say "The helper corvaneh, given its settings by the daemon (/var/log/corvane/corvane.monitor.log)"
on_machine cat /var/log/corvane/corvane.monitor.log | plain | grep -E 'watchdog|Updated config|Skipping update' | cut -c1-200

say "The client's status (its menu)"
echo menu >&7
wait_for 20 grep -q '"Proxy: ' "$work/client.log" || true
plain <"$work/client.log" | sed -n '/^item/,$p' | grep -v ' DBG \| INF \| WRN ' | head -n 20
