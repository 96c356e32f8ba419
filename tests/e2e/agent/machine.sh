#!/usr/bin/env bash
# A real Debian 12 machine for the packaged agent: systemd as PID 1, logind, polkit and user
# session buses, booted with systemd-nspawn from a tree built once with debootstrap and kept
# between runs. Every boot starts from the same tree (--volatile=overlay: writes go to a
# tmpfs and are gone at power-off), on a network of its own (only loopback), so nothing of the
# real machine's network, rules or agent files changes.
#
#   machine.sh tree                 builds the tree when it is missing (needs the network once)
#   machine.sh deps PACKAGE.deb [DEPENDS]
#                                   adds what the package depends on, and DEPENDS (a Depends
#                                   field), to the tree (the machine itself has no network)
#   machine.sh up DIR [OPTION...]   boots a machine; DIR keeps its state (console log, leader);
#                                   OPTIONs go to systemd-nspawn (--bind=HOST:PATH, --bind-ro=...)
#   machine.sh run DIR CMD...       runs CMD on the machine as root (exit status passed on)
#   machine.sh down DIR             powers it off and removes what the boot made on the host
#
# CORVANE_MACHINE_CACHE moves the tree's folder (default /var/cache/corvane-test). The tree has
# the users alice (in the group that the agent's package creates, once it is installed) and
# bob, and the tools the agent's test uses.
set -euo pipefail

cache=${CORVANE_MACHINE_CACHE:-/var/cache/corvane-test}
tree=$cache/bookworm
# Bump when the list below changes, so that an older cached tree is built again.
tree_version=2
packages=systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd,polkitd,pkexec,systemd-container
packages+=,nftables,iproute2,procps,login,passwd,util-linux,curl,ca-certificates,python3
packages+=,libglib2.0-bin,gsettings-desktop-schemas,dconf-gsettings-backend,libnss3-tools

die() { echo "machine: $*" >&2; exit 1; }
as_root() { [ "$(id -u)" = 0 ] || die "needs root (systemd-nspawn, cgroups)"; }

build_tree() {
  as_root
  if [ -f "$tree/.corvane-tree" ] && [ "$(cat "$tree/.corvane-tree")" = "$tree_version" ]; then return 0; fi
  command -v debootstrap >/dev/null || die "debootstrap is not installed (scripts/install-deps.sh)"
  command -v systemd-nspawn >/dev/null || die "systemd-nspawn is not installed (scripts/install-deps.sh)"
  mkdir -p "$cache"
  # One builder at a time; a second one waits and then finds the tree made.
  exec 9>"$cache/.lock"
  flock 9
  if [ -f "$tree/.corvane-tree" ] && [ "$(cat "$tree/.corvane-tree")" = "$tree_version" ]; then return 0; fi
  local mirror new=$cache/bookworm.new
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  rm -rf "$new"
  echo "machine: building the Debian 12 tree in $tree (once; about a minute)" >&2
  if ! debootstrap --variant=minbase --include="$packages" bookworm "$new" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    die "debootstrap failed (log: $cache/debootstrap.log)"
  fi
  chroot "$new" apt-get clean
  echo corvane-test >"$new/etc/hostname"
  chroot "$new" sh -c 'useradd -m -s /bin/bash alice && useradd -m -s /bin/bash bob &&
    echo root:root | chpasswd && echo alice:alice | chpasswd && echo bob:bob | chpasswd'
  echo "$tree_version" >"$new/.corvane-tree"
  rm -rf "$tree"
  mv "$new" "$tree"
}

# Installs, into the tree, the packages that the given .deb depends on (the machine itself has
# no network). Nothing happens when they are there already.
tree_deps() {
  as_root
  local deb=$1 extra=${2:-}
  exec 9>"$cache/.lock"
  flock 9
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [ -z "$extra" ] || depends="$depends, $extra"
  if chroot "$tree" apt-get satisfy -s -qq "$depends" 2>/dev/null | grep -q '^Inst '; then
    echo "machine: adding the package's dependencies to the tree" >&2
    chroot "$tree" apt-get update -qq >>"$cache/deps.log" 2>&1 || true
    DEBIAN_FRONTEND=noninteractive chroot "$tree" apt-get satisfy -y -q --no-install-recommends "$depends" \
      >>"$cache/deps.log" 2>&1 || { tail -n 20 "$cache/deps.log" >&2; die "the dependencies could not be installed"; }
    chroot "$tree" apt-get clean
  fi
}

cgroup_name() { echo "corvane-machine/$(basename "$1")-$(cat "$1/tag")"; }

up() {
  as_root
  local dir=$1
  shift
  [ -f "$tree/.corvane-tree" ] || die "no tree: run machine.sh tree first"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # Apart between concurrent runs: machine names, cgroups.
  echo "$$-$RANDOM" >"$dir/tag"
  local name cg
  name=cvt-$(cat "$dir/tag")
  echo "$name" >"$dir/name"
  cg=$(cgroup_name "$dir")
  (
    # nspawn's --keep-unit puts the machine in the caller's cgroup: give it one of its own, so
    # that two machines never share one, and none lands at the host's cgroup root.
    for h in unified systemd; do
      [ -d /sys/fs/cgroup/$h ] || continue
      mkdir -p "/sys/fs/cgroup/$h/$cg"
      echo $BASHPID >"/sys/fs/cgroup/$h/$cg/cgroup.procs"
    done
    exec systemd-nspawn --boot --directory="$tree" --machine="$name" --volatile=overlay \
      --private-network --register=no --keep-unit "$@"
  ) </dev/null >"$dir/console.log" 2>&1 &
  echo $! >"$dir/nspawn"
  local leader=""
  for _ in $(seq 100); do
    leader=$(ps --ppid "$(cat "$dir/nspawn")" -o pid= | tr -d ' ' || true)
    [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
    leader=""
    sleep 0.1
  done
  if [ -z "$leader" ]; then
    tail -n 20 "$dir/console.log" >&2
    down "$dir"
    die "the machine did not start"
  fi
  echo "$leader" >"$dir/leader"
  # --wait needs PID 1's bus, which comes a moment after the exec.
  for _ in $(seq 100); do run "$dir" test -S /run/systemd/private && break; sleep 0.1; done
  local state
  state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)
  if [ "$state" != running ]; then
    run "$dir" systemctl --failed --no-legend >&2 || true
    tail -n 20 "$dir/console.log" >&2
    down "$dir"
    die "the machine did not come up: $state"
  fi
}

run() {
  local dir=$1
  shift
  [ -f "$dir/leader" ] || die "no machine in $dir"
  nsenter -t "$(cat "$dir/leader")" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    SYSTEMD_PAGER= LANG=C.UTF-8 "$@"
}

down() {
  local dir=$1
  [ -f "$dir/tag" ] || return 0
  local nspawn
  nspawn=$(cat "$dir/nspawn" 2>/dev/null || true)
  if [ -f "$dir/leader" ]; then kill -s RTMIN+4 "$(cat "$dir/leader")" 2>/dev/null || true; fi  # poweroff
  if [ -n "$nspawn" ]; then
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn" 2>/dev/null; then
      kill -TERM "$nspawn" 2>/dev/null || true  # nspawn turns it into a clean halt
      for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$nspawn" 2>/dev/null || true
    fi
  fi
  local cg name
  cg=$(cgroup_name "$dir")
  name=$(cat "$dir/name" 2>/dev/null || true)
  for h in unified systemd; do
    [ -d "/sys/fs/cgroup/$h/$cg" ] && find "/sys/fs/cgroup/$h/$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
    rmdir "/sys/fs/cgroup/$h/corvane-machine" 2>/dev/null || true  # only when no other machine runs
  done
  # nspawn leaves these on a /run that is not a tmpfs; removed only when empty.
  if [ -n "$name" ]; then rmdir "/run/systemd/nspawn/propagate/$name" 2>/dev/null || true; fi
  rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
  rm -f "$dir/tag" "$dir/leader" "$dir/nspawn"
}

case "${1:-}" in
  tree) build_tree ;;
  deps) [ $# -ge 2 ] || die "usage: machine.sh deps PACKAGE.deb [DEPENDS]"; tree_deps "$2" "${3:-}" ;;
  up) [ $# -ge 2 ] || die "usage: machine.sh up DIR [NSPAWN-OPTION...]"; up "$2" "${@:3}" ;;
  run) [ $# -ge 3 ] || die "usage: machine.sh run DIR CMD..."; run "$2" "${@:3}" ;;
  down) [ $# = 2 ] || die "usage: machine.sh down DIR"; down "$2" ;;
  *) die "usage: machine.sh tree|deps|up|run|down ..." ;;
esac
