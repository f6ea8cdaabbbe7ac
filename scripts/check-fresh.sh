#!/usr/bin/env bash
# Checks the README's set-up on a fresh Debian 12 machine: a new bookworm root
# (debootstrap, minbase) with nothing but git and ca-certificates added, the
# repository cloned into it, then the README's two commands exactly as
# written, as root: "scripts/demo.sh" (with --xvfb: there is no display) must
# bring up the launcher's window, and "scripts/test.sh" must pass. Not part of
# CI: it needs root and the Debian mirror, and builds everything from scratch
# (an hour or more on two cores).
#
#   sudo scripts/check-fresh.sh [--no-tests]
#     --no-tests   stop after the demo
#
# ZANTRO_FRESH_ROOT  the root folder, created and removed again (must not
#                    exist; default /var/tmp/zantro-fresh-check)
# ZANTRO_CCACHE_DIR  a ccache folder to lend the builds (bind-mounted; the only
#                    thing taken from this machine besides the repository)
# ZANTRO_SHOTS       folder for the logs and the screenshot
#                    (default /tmp/zantro-fresh-shots)
# ZANTRO_KEEP=1      keep the root for a look afterwards
#
# The root runs in mount and process namespaces of its own (not a chroot, in
# which the tests' user namespaces are refused); everything started in it ends
# with it. It shares this machine's network (deps.sh needs the mirror): the
# demo's fixed loopback ports (8080, 8443, 443, 8022, 3389, ...) must be free.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fresh=$(realpath -m "${ZANTRO_FRESH_ROOT:-/var/tmp/zantro-fresh-check}")
shots=$(realpath -m "${ZANTRO_SHOTS:-/tmp/zantro-fresh-shots}")
run_tests=1
for arg in "$@"; do
  case $arg in
    --no-tests) run_tests=0 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "check-fresh: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done

fail() { echo "check-fresh: FAIL: $*" >&2; exit 1; }
say() { echo "check-fresh: [$(date +%T)] $*"; }

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, namespaces and mounts need it)"
[ ! -e "$fresh" ] || fail "$fresh exists; remove it or set ZANTRO_FRESH_ROOT"
for tool in debootstrap git unshare pivot_root; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install debootstrap git util-linux)"
done
if [ -n "${ZANTRO_CCACHE_DIR:-}" ]; then
  ZANTRO_CCACHE_DIR=$(realpath "$ZANTRO_CCACHE_DIR")
  [ -d "$ZANTRO_CCACHE_DIR" ] || fail "ZANTRO_CCACHE_DIR is not a folder"
fi
commit=$(git -C "$root" rev-parse HEAD)
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
  say "note: uncommitted changes are not checked; the clone has commit $commit"

cleanup() {
  set +e
  if [ -d "$fresh" ] && [ "${ZANTRO_KEEP:-0}" != 1 ]; then
    if grep -q " $fresh[/ ]" /proc/mounts; then
      echo "check-fresh: still mounted below $fresh; not removed" >&2
    else
      rm -rf --one-file-system "$fresh"
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$SECONDS
say "debootstrap bookworm into $fresh"
mkdir -p "$(dirname "$fresh")" "$shots"
debootstrap --variant=minbase --include=git,ca-certificates bookworm "$fresh" http://deb.debian.org/debian \
  >"$shots/debootstrap.log" 2>&1 || { tail -20 "$shots/debootstrap.log" >&2; fail "debootstrap"; }
# Updates and security fixes, as a freshly installed machine has them.
cat >"$fresh/etc/apt/sources.list" <<'SOURCES'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
# No service a package installs starts inside the root (a real machine would
# start them; here they would listen on this machine's network).
printf '#!/bin/sh\nexit 101\n' >"$fresh/usr/sbin/policy-rc.d"
chmod 755 "$fresh/usr/sbin/policy-rc.d"
# The names every installed machine resolves locally (the installer writes
# them; debootstrap does not).
cat >"$fresh/etc/hosts" <<'HOSTS'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
HOSTS
git clone -q --bare --no-local "$root" "$fresh/srv/zantro.git"
say "debootstrap done after $((SECONDS - started)) s"

# What runs inside: the README's commands and the look at the launcher.
cat >"$fresh/root/check-fresh-inner.sh" <<'INNER'
set -euo pipefail
commit=$1 run_tests=$2
say() { echo "check-fresh: [$(date +%T)] $*"; }
fail() { echo "check-fresh: FAIL: $*" >&2; exit 1; }
t0=$SECONDS
git clone -q /srv/zantro.git /work/zantro
cd /work/zantro
git checkout -q "$commit"

say "scripts/demo.sh --xvfb (installs the packages, builds, starts the launcher); log demo.log"
scripts/demo.sh --xvfb </dev/null >/shots/demo.log 2>&1 &
demo=$!
deskhub_pid() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = /work/zantro/build-demo/bin/deskhub ] && { echo "${p#/proc/}"; return 0; }
  done
  return 1
}
display="" window=""
deadline=$((SECONDS + ${ZANTRO_DEMO_MINUTES:-180} * 60))
while [ $SECONDS -lt $deadline ]; do
  kill -0 "$demo" 2>/dev/null || { tail -30 /shots/demo.log >&2; fail "the demo ended before its launcher came up"; }
  [ -n "$display" ] ||
    display=$(sed -n 's/^demo: the programs run on the virtual display \(:[0-9]*\)\..*/\1/p' /shots/demo.log | head -n 1)
  if [ -n "$display" ] && hub=$(deskhub_pid); then
    window=$(DISPLAY=$display xdotool search --onlyvisible --pid "$hub" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
  fi
  sleep 5
done
[ -n "$window" ] || { tail -30 /shots/demo.log >&2; fail "no launcher window in time"; }
sleep 2
title=$(DISPLAY=$display xdotool getwindowname "$window")
DISPLAY=$display import -window root /shots/launcher.png
case $title in
  *Zantro*) say "launcher window \"$title\" is up after $((SECONDS - t0)) s; screenshot launcher.png" ;;
  *) fail "deskhub's window is called \"$title\"" ;;
esac
kill -TERM "$demo"
for _ in $(seq 30); do kill -0 "$demo" 2>/dev/null || break; sleep 1; done
kill -0 "$demo" 2>/dev/null && fail "the demo did not stop when told to"
say "demo stopped"

if [ "$run_tests" = 1 ]; then
  t1=$SECONDS
  say "scripts/test.sh; log test.log"
  scripts/test.sh </dev/null >/shots/test.log 2>&1 || { tail -40 /shots/test.log >&2; fail "scripts/test.sh failed"; }
  tail -n 3 /shots/test.log
  say "tests passed after $((SECONDS - t1)) s"
fi
INNER

# A root of its own (pivot_root, not chroot) in new mount and process
# namespaces: its own /proc, /sys, /dev/shm; /dev and /dev/pts from here.
enter=$(cat <<'ENTER'
set -e
R=$1; shift
mount --rbind "$R" "$R"
mount -t sysfs sysfs "$R/sys"
mount --rbind /dev "$R/dev"
mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm"
mkdir -p "$R/shots" && mount --bind "$SHOTS" "$R/shots"
if [ -n "$CCACHE_HOST" ]; then
  mkdir -p "$R/var/cache/zantro-ccache" && mount --bind "$CCACHE_HOST" "$R/var/cache/zantro-ccache"
fi
cd "$R"
mkdir -p .host
pivot_root . .host
cd /
mount -t proc proc /proc
umount -l /.host
rmdir /.host
exec "$@"
ENTER
)
env_vars=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb)
[ -n "${ZANTRO_CCACHE_DIR:-}" ] && env_vars+=(CCACHE_DIR=/var/cache/zantro-ccache CCACHE_BASEDIR=/work CCACHE_NOHASHDIR=1)

say "inside the fresh root: clone, demo, tests"
status=0
SHOTS=$shots CCACHE_HOST=${ZANTRO_CCACHE_DIR:-} \
  unshare --mount --pid --fork --propagation private bash -c "$enter" enter "$fresh" \
  env -i "${env_vars[@]}" bash /root/check-fresh-inner.sh "$commit" "$run_tests" </dev/null || status=$?
[ $status -eq 0 ] || fail "after $((SECONDS - started)) s (logs in $shots)"
say "OK in $((SECONDS - started)) s: the README's set-up works on a fresh Debian 12 root (logs in $shots)"
