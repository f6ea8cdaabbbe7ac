#!/usr/bin/env bash
# Installs the Debian package into a fresh chroot of this machine's Debian
# release and checks the result: apt-get pulls in every library the programs
# need, the desktop entries validate, deskhub starts from the installed place
# and its buttons start the installed console, port client and wake-and-connect
# tool, the viewer and mgmt-server start, and nothing is written into the
# installation folder. Not part of CI: it needs root, the Debian mirror and a
# few minutes.
#
#   sudo scripts/check-package.sh [build-package/zantro_<version>_<arch>.deb]
#
# ZANTRO_CHROOT   the chroot folder, created and removed again (must not exist;
#                 default /var/tmp/zantro-package-check)
# ZANTRO_DISPLAY  X display number the programs show on (default 64); an Xvfb
#                 is started there unless one runs already
# ZANTRO_SHOTS    folder for the screenshots (default /tmp/zantro-package-shots)
# ZANTRO_KEEP=1   keep the chroot for a look afterwards (mounts are undone)
#
# The programs run as an ordinary user in a network namespace of their own,
# so nothing they do reaches the host's network.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-$(ls -1t "$root"/build-package/zantro_*.deb 2>/dev/null | head -n 1)}
chroot_dir=$(realpath -m "${ZANTRO_CHROOT:-/var/tmp/zantro-package-check}")
display=${ZANTRO_DISPLAY:-64}
shots=${ZANTRO_SHOTS:-/tmp/zantro-package-shots}

fail() { echo "check-package: FAIL: $*" >&2; exit 1; }
say() { echo "check-package: $*"; }

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot and mounts need it)"
[ -n "$deb" ] && [ -f "$deb" ] || fail "no package; build it with scripts/package.sh"
[ ! -e "$chroot_dir" ] || fail "$chroot_dir exists; remove it or set ZANTRO_CHROOT"
for tool in debootstrap xdotool import desktop-file-validate unshare ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install debootstrap xdotool imagemagick desktop-file-utils iproute2)"
done
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}

mounts=()
pids=()
xvfb_pid=""
cleanup() {
  set +e
  # Whatever still runs inside the chroot was started by this script.
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$chroot_dir" ]; then
      kill "${p#/proc/}" 2>/dev/null
    fi
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 1
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" || umount -l "${mounts[i]}"
  done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  if [ -d "$chroot_dir" ] && [ "${ZANTRO_KEEP:-0}" != 1 ]; then
    if grep -q " $chroot_dir[/ ]" /proc/mounts; then
      echo "check-package: still mounted below $chroot_dir; not removed" >&2
    else
      rm -rf --one-file-system "$chroot_dir"
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bind() { # bind SOURCE TARGET-INSIDE-CHROOT
  mkdir -p "$chroot_dir$2"
  mount --bind "$1" "$chroot_dir$2"
  mounts+=("$chroot_dir$2")
}

say "debootstrap $suite into $chroot_dir"
debootstrap --variant=minbase "$suite" "$chroot_dir" http://deb.debian.org/debian >"$chroot_dir.debootstrap.log" 2>&1 ||
  { tail -20 "$chroot_dir.debootstrap.log" >&2; rm -f "$chroot_dir.debootstrap.log"; fail "debootstrap"; }
rm -f "$chroot_dir.debootstrap.log"
# The same archive areas as this machine (updates and security too), so the
# versions the package was built against are there.
if [ -d /etc/apt/sources.list.d ]; then
  cp /etc/apt/sources.list.d/*.sources "$chroot_dir/etc/apt/sources.list.d/" 2>/dev/null || true
fi
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$chroot_dir/etc/apt/sources.list"
if ls "$chroot_dir"/etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
  rm -f "$chroot_dir/etc/apt/sources.list"
fi

mkdir -p "$chroot_dir/proc" "$chroot_dir/sys"
mount -t proc proc "$chroot_dir/proc" && mounts+=("$chroot_dir/proc")
mount -t sysfs sysfs "$chroot_dir/sys" && mounts+=("$chroot_dir/sys")
bind /dev /dev
bind /dev/pts /dev/pts

in_chroot() { chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

say "apt-get install ./$(basename "$deb")"
cp "$deb" "$chroot_dir/tmp/"
in_chroot apt-get update -q >/dev/null
in_chroot apt-get install -y -q "./tmp/$(basename "$deb")" </dev/null | tail -n 3
in_chroot dpkg-query -W -f='${Status}\n' zantro | grep -q 'install ok installed' || fail "zantro not installed"

say "installed files"
for p in cumulodesk portmoor wakedesk deskhub syncview mgmt-server; do
  [ -x "$chroot_dir/usr/lib/zantro/$p" ] || fail "/usr/lib/zantro/$p missing"
  [ "$(readlink "$chroot_dir/usr/bin/$p")" = "../lib/zantro/$p" ] || fail "/usr/bin/$p is not a link to /usr/lib/zantro/$p"
  missing=$(in_chroot ldd "/usr/lib/zantro/$p" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$p: libraries not found: $missing"
done
[ "$(readlink "$chroot_dir/usr/lib/zantro/ductlink")" = /usr/bin/plink ] || fail "ductlink is not a link to plink"
[ -x "$chroot_dir/usr/bin/plink" ] || fail "plink (putty-tools) not pulled in"
[ -x "$chroot_dir/usr/bin/xfreerdp" ] || fail "xfreerdp (freerdp2-x11) not pulled in"

say "desktop entries"
entries=("$chroot_dir"/usr/share/applications/zantro-*.desktop)
[ ${#entries[@]} -eq 5 ] || fail "expected 5 desktop entries, found ${#entries[@]}"
for e in "${entries[@]}"; do
  out=$(desktop-file-validate "$e" 2>&1) || fail "$e: $out"
  [ -z "$out" ] || fail "$e: $out"
  exe=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$e")
  icon=$(sed -n 's/^Icon=//p' "$e")
  [ -x "$chroot_dir/usr/bin/$exe" ] || fail "$e: Exec $exe not installed"
  [ -f "$chroot_dir/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "$e: icon $icon missing"
  say "  $(basename "$e") valid, runs $exe"
done

find "$chroot_dir/usr/lib/zantro" -printf '%P %s %T@ %m\n' | sort >"$chroot_dir/tmp/zantro-files.before"
in_chroot useradd -m -s /bin/sh tester
uid=$(in_chroot id -u tester)

if [ ! -S "/tmp/.X11-unix/X$display" ]; then
  Xvfb ":$display" -noreset -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X$display" ] && break; sleep 0.2; done
fi
[ -S "/tmp/.X11-unix/X$display" ] || fail "no X display :$display"
bind /tmp/.X11-unix /tmp/.X11-unix
export DISPLAY=":$display"
mkdir -p "$shots"

# Starts a program inside the chroot as the user, offline; prints its pid.
start_in_chroot() {
  unshare --net sh -c 'ip link set lo up; exec "$@"' sh \
    chroot --userspec="$uid:$uid" "$chroot_dir" env -i HOME=/home/tester USER=tester \
    PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY=":$display" \
    ZANTRO_BROADCAST=127.0.0.1:9 ZANTRO_DISCOVERY=127.0.0.1:9 "$@" \
    >>"$shots/programs.log" 2>&1 &
  pids+=($!)
  echo $!
}
# Pid of the running process whose program is /usr/lib/zantro/NAME in the chroot.
installed_pid() {
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/exe" 2>/dev/null)" = "$chroot_dir/usr/lib/zantro/$1" ]; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}
wait_for() { # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.3
  done
}
window_of() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -n 1; }
shot() { import -display ":$display" -window root "$shots/$1.png"; say "  screenshot $shots/$1.png"; }
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait_for 10 bash -c "! kill -0 $1" || kill -9 "$1" 2>/dev/null || true
}
# Starts the installed deskhub and waits for its window; sets hub and win.
start_deskhub() {
  start_in_chroot deskhub >/dev/null
  wait_for 20 installed_pid deskhub || fail "deskhub did not start"
  hub=$(installed_pid deskhub)
  wait_for 20 window_of "$hub" || fail "deskhub shows no window"
  win=$(window_of "$hub")
}
# Clicks deskhub's button N (0 at the top; the buttons are 62 pixels apart).
click_hub_button() {
  local width
  width=$(xdotool getwindowgeometry --shell "$win" | sed -n 's/^WIDTH=//p')
  xdotool mousemove --window "$win" $((width / 2)) $((138 + 12 + 25 + 62 * $1)) click 1
}

# The launcher's buttons, top to bottom below the 138-pixel banner (12 apart,
# 50 high): what each starts.
buttons=(portmoor cumulodesk wakedesk)
for i in "${!buttons[@]}"; do
  program=${buttons[i]}
  say "deskhub, button $((i + 1)) -> $program"
  start_deskhub
  [ "$i" -eq 0 ] && shot deskhub
  click_hub_button "$i"
  wait_for 20 installed_pid "$program" || fail "deskhub's button did not start the installed $program"
  pid=$(installed_pid "$program")
  wait_for 20 window_of "$pid" || fail "$program shows no window"
  wait_for 10 bash -c "! kill -0 $hub" || fail "deskhub did not close after starting $program"
  sleep 1
  shot "$program"
  say "  $program runs as pid $pid from $(readlink "/proc/$pid/exe")"
  stop_pid "$pid"
done

say "deskhub, about box"
start_deskhub
click_hub_button 3
about_shown() { [ "$(xdotool search --onlyvisible --pid "$hub" 2>/dev/null | wc -l)" -ge 2 ]; }
wait_for 10 about_shown || fail "deskhub's about button shows no window"
sleep 1
shot deskhub-about
stop_pid "$hub"

say "syncview without a target"
start_in_chroot syncview >/dev/null
wait_for 20 installed_pid syncview || fail "syncview did not start"
pid=$(installed_pid syncview)
wait_for 20 window_of "$pid" || fail "syncview shows no window"
sleep 1
shot syncview
stop_pid "$pid"

say "mgmt-server"
start_in_chroot mgmt-server --demo --http 127.0.0.1:0 >/dev/null
wait_for 20 grep -q 'listening on http://127.0.0.1:' "$shots/programs.log" || fail "mgmt-server does not listen"
pid=$(installed_pid mgmt-server)
stop_pid "$pid"

say "installation folder unchanged"
find "$chroot_dir/usr/lib/zantro" -printf '%P %s %T@ %m\n' | sort >"$chroot_dir/tmp/zantro-files.after"
diff "$chroot_dir/tmp/zantro-files.before" "$chroot_dir/tmp/zantro-files.after" || fail "files changed in /usr/lib/zantro"
changed=$(in_chroot dpkg --verify zantro || true)
[ -z "$changed" ] || fail "dpkg --verify: $changed"
say "user data went to: $(cd "$chroot_dir/home/tester" && find . -type f | sort | tr '\n' ' ')"

say "OK: $(basename "$deb") installs and runs in a clean $suite chroot"
