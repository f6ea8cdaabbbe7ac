#!/usr/bin/env bash
# Runs the whole system on this machine: installs what it needs
# (scripts/deps.sh), builds it, starts the reference management server with
# its demo data (HTTP for the console, HTTPS for the port client), one VNC
# desktop per running demo machine, a Remote Desktop server (as root) and the
# launcher deskhub. Servers and desktops keep running until Ctrl+C; when every
# program has exited, the launcher comes back.
#
#   scripts/demo.sh [--xvfb] [--no-build] [--real-vms]
#     --xvfb      run on a virtual X display (Xvfb) when there is no display
#     --no-build  use what is already built in build-demo
#     --real-vms  the server manages real QEMU machines through libvirt
#                 (qemu:///system as root; ZANTRO_LIBVIRT_URI picks another;
#                 ZANTRO_DOMAIN_TYPE=kvm makes new machines use KVM)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZANTRO_DEMO_BUILD_DIR:-$root/build-demo}
bin=$build/bin
http_addr=127.0.0.1:8080
https_addr=127.0.0.1:8443
vnc_password=zantro        # the demo desktops' VNC password
colours=(steelblue seagreen darkorange3 mediumpurple firebrick teal)
# Where the demo data's running machines expect Remote Desktop: each guest
# address on port 3389 ("Windows 虚拟桌面") and the host's console port of
# each machine ("系统桌面") for the console, and the box ZT0001's published
# port of office-pc for the port client; one xrdp answers on all of them.
rdp_listen=(127.0.0.2:3389 127.0.0.3:3389 127.0.0.1:5001 127.0.0.1:5002 127.0.0.1:5005 127.0.0.1:13389)

use_xvfb=0
do_build=1
real_vms=0
for arg in "$@"; do
  case $arg in
    --xvfb) use_xvfb=1 ;;
    --no-build) do_build=0 ;;
    --real-vms) real_vms=1 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done

say() { printf '%s\n' "demo: $*"; }

libvirt_uri=${ZANTRO_LIBVIRT_URI:-qemu:///system}
if [ $real_vms -eq 1 ] && [ "$libvirt_uri" = qemu:///system ] && [ "$(id -u)" -ne 0 ]; then
  say "qemu:///system needs root (its daemons are started as root). As this user, the machines can live"
  say "in your own libvirt session instead, which needs no daemon set-up:"
  say "  ZANTRO_LIBVIRT_URI=qemu:///session scripts/demo.sh --real-vms"
  exit 2
fi

bash "$root/scripts/deps.sh" || { say "the packages the demo needs are missing (see above)"; exit 1; }

# --- what we start, stopped again on the way out (by pid, newest first) ---
pids=()
defined_vms=()   # machines the demo defined, removed on the way out
storage=         # the server's disks, copies, backups and templates (--real-vms)
server=
work=$(mktemp -d "${TMPDIR:-/tmp}/zantro-demo.XXXXXX")
chmod 700 "$work"

# Our own programs still running, as "PID NAME": every process whose
# executable lies in the build's bin folder, except the server we started.
# deskhub starts the programs detached, so they are found this way.
running_programs() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [ "${exe%/*}" = "$bin" ] || continue
    [ "${p#/proc/}" = "$server" ] && continue
    echo "${p#/proc/} ${exe##*/}"
  done
}

cleanup() {
  local i pid
  # The programs that deskhub started, then what the script started itself.
  for pid in $(running_programs | cut -d' ' -f1); do
    pids+=("$pid")
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ -n "$storage" ]; then
    # Machines made in the console during the demo: their disks live in the storage folder.
    for name in $(virsh -q -c "$libvirt_uri" list --all --name 2>/dev/null); do
      virsh -q -c "$libvirt_uri" dumpxml "$name" 2>/dev/null | grep -qF "$storage/" && defined_vms+=("$name")
    done
  fi
  if [ ${#defined_vms[@]} -gt 0 ]; then
    bash "$root/scripts/demo/real-vms.sh" down "$libvirt_uri" "${defined_vms[@]}" || true
  fi
  if [ -n "$storage" ]; then rm -rf "$storage"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; say "stopping"; exit 130' INT
trap 'exit 143' TERM

# --- a display for the programs ---
if [ -z "${DISPLAY:-}" ]; then
  if [ $use_xvfb -eq 0 ]; then
    say "there is no display (DISPLAY is not set), so the programs cannot show their windows."
    if [ -t 0 ]; then
      read -r -p "Run them on a virtual display (Xvfb) instead? [y/N] " answer
      [[ $answer == [yY]* ]] && use_xvfb=1
    else
      say "run 'scripts/demo.sh --xvfb' to use a virtual display (Xvfb)."
    fi
    [ $use_xvfb -eq 1 ] || exit 2
  fi
  command -v Xvfb >/dev/null || { say "Xvfb is not installed (scripts/deps.sh installs it)"; exit 1; }
  n=90
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -noreset -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
  say "the programs run on the virtual display $DISPLAY. To look at it:"
  say "  DISPLAY=$DISPLAY import -window root screen.png      (screenshot, ImageMagick)"
  say "  DISPLAY=$DISPLAY xdotool search --name . getwindowname %@   (window titles)"
fi

# --- build ---
if [ $do_build -eq 1 ]; then
  say "building into $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTRO_BUILD_TESTS=OFF >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log"; say "configuring failed"; exit 1; }
  known=$(cmake --build "$build" --target help 2>/dev/null | sed -n 's/^\([A-Za-z0-9_-]*\): .*/\1/p')
  for target in mgmt-server deskhub cumulodesk portmoor wakedesk syncview; do
    if ! grep -qx "$target" <<<"$known"; then
      say "$target is not part of the build yet; skipped"
      continue
    fi
    say "building $target"
    if ! cmake --build "$build" --target "$target" >"$work/build-$target.log" 2>&1; then
      tail -20 "$work/build-$target.log"
      [ "$target" = mgmt-server ] && { say "mgmt-server did not build"; exit 1; }
      say "$target did not build; the demo goes on without it"
    fi
  done
fi
[ -x "$bin/mgmt-server" ] || { say "$bin/mgmt-server is missing"; exit 1; }

# --- certificates and the management server ---
command -v openssl >/dev/null || { say "openssl is not installed"; exit 1; }
rdp_addresses=$(printf '%s\n' "${rdp_listen[@]%:*}" | sort -u)
# shellcheck disable=SC2086  # one argument per address
bash "$root/scripts/demo/make-certs.sh" "$work/tls" $rdp_addresses
export ZANTRO_CA_FILE=$work/tls/ca.crt
# The Remote Desktop client checks the server's certificate against the
# default store, which this adds the demo CA to.
export SSL_CERT_FILE=$work/tls/ca.crt

for addr in $http_addr $https_addr; do
  if (exec 3<>"/dev/tcp/${addr%:*}/${addr#*:}") 2>/dev/null; then
    say "$addr is already in use (another demo running?)"
    exit 1
  fi
done

# The port client reaches the cloud port service of a box's cloud server on
# the standard HTTPS port; the demo offers it there when it may bind port 443.
https_args=(--https "$https_addr")
cloud_addr=
unprivileged=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
if { [ "$(id -u)" -eq 0 ] || [ "$unprivileged" -le 443 ]; } \
   && ! (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; then
  cloud_addr=127.0.0.1:443
  https_args+=(--https "$cloud_addr")
fi
listeners=$((1 + ${#https_args[@]} / 2))

machine_args=(--demo)
admin_password=admin
if [ $real_vms -eq 1 ]; then
  defined=$(bash "$root/scripts/demo/real-vms.sh" up "$libvirt_uri" "$work") || { say "no real machines"; exit 1; }
  # shellcheck disable=SC2206  # one name a line
  defined_vms=($defined)
  # A server of real machines has no built-in password: one for this run.
  admin_password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)
  ( umask 077; printf '%s\n' "$admin_password" >"$work/admin-password" )
  # Outside the private work folder: QEMU's own user reads the disks.
  storage=$(mktemp -d "${TMPDIR:-/tmp}/zantro-storage.XXXXXX")
  bash "$root/scripts/demo/real-vms.sh" storage "$storage" || { say "no storage for new machines"; exit 1; }
  # New machines are emulated like the two above: a guest under KVM inside
  # a container may hang even where the device opens.
  machine_args=(--libvirt "$libvirt_uri" --admin-password-file "$work/admin-password" --storage "$storage"
                --domain-type "${ZANTRO_DOMAIN_TYPE:-qemu}")
  say "the machines are libvirt's on $libvirt_uri: $(virsh -q -c "$libvirt_uri" list --all --name | xargs)"
fi

"$bin/mgmt-server" "${machine_args[@]}" --http "$http_addr" "${https_args[@]}" \
  --cert "$work/tls/server.crt" --key "$work/tls/server.key" \
  --request-log "$work/requests.jsonl" >"$work/mgmt-server.log" 2>&1 &
server=$!
pids+=($server)
for _ in $(seq 100); do
  [ "$(grep -c '^listening on' "$work/mgmt-server.log" 2>/dev/null)" = $listeners ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ "$(grep -c '^listening on' "$work/mgmt-server.log" 2>/dev/null)" != $listeners ]; then
  cat "$work/mgmt-server.log"
  say "mgmt-server did not start"
  exit 1
fi

# --- the cloud's SSH server for the port client's tunnel mode ---
# A demo host key and client key in the private folder; sshd runs as the
# current user on 127.0.0.1:8022 (as root in a user namespace of its own, so
# that it needs no system folder) and the port client pins its host key.
ssh_addr=127.0.0.1:8022
ssh_status="not started"
# The cloud services and the box's management service (the target of a cloud
# tunnel) are where the server listens: port 443 when the demo could bind it,
# else the first HTTPS port, which is also what the box publishes for 443.
cloud_host=${cloud_addr:-$https_addr}
export ZANTRO_CLOUD_DIRECTORY=${cloud_host%:443}
export ZANTRO_CLOUD_SERVICE_PORT=${cloud_host##*:}
export ZANTRO_BOX_SERVICE_PORT=${cloud_host##*:}
if [ -x /usr/sbin/sshd ] && command -v ssh-keygen >/dev/null && command -v puttygen >/dev/null; then
  if (exec 3<>"/dev/tcp/${ssh_addr%:*}/${ssh_addr#*:}") 2>/dev/null; then
    ssh_status="$ssh_addr is already in use"
  else
    mkdir -p "$work/ssh"
    ssh-keygen -q -t ed25519 -N '' -C 'zantro demo host' -f "$work/ssh/hostkey"
    ssh-keygen -q -t ed25519 -N '' -C 'zantro demo client' -f "$work/ssh/client"
    cp "$work/ssh/client.pub" "$work/ssh/authorized_keys"
    puttygen "$work/ssh/client" -O private -o "$work/ssh/client.ppk" >/dev/null 2>&1
    cat >"$work/ssh/sshd_config" <<SSHD
ListenAddress ${ssh_addr%:*}
HostKey $work/ssh/hostkey
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AllowTcpForwarding yes
PermitTTY no
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
SSHD
    sshd_cmd=(/usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" -p "${ssh_addr#*:}")
    ssh_user=$(id -un)
    if [ "$(id -u)" -eq 0 ]; then
      sshd_cmd=(unshare -U "${sshd_cmd[@]}")
      ssh_user=nobody
    fi
    "${sshd_cmd[@]}" >"$work/sshd.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do
      (exec 3<>"/dev/tcp/${ssh_addr%:*}/${ssh_addr#*:}") 2>/dev/null && break
      sleep 0.1
    done
    if (exec 3<>"/dev/tcp/${ssh_addr%:*}/${ssh_addr#*:}") 2>/dev/null; then
      export ZANTRO_SSH_PORT=${ssh_addr#*:}
      export ZANTRO_SSH_USER=$ssh_user
      export ZANTRO_SSH_KEY_FILE=$work/ssh/client.ppk
      ZANTRO_SSH_HOST_KEY=$(ssh-keygen -lf "$work/ssh/hostkey.pub" | cut -d' ' -f2)
      export ZANTRO_SSH_HOST_KEY
      ssh_status="ssh://$ssh_user@$ssh_addr  (host key $ZANTRO_SSH_HOST_KEY)"
    else
      ssh_status="sshd did not start (see $work/sshd.log)"
    fi
  fi
else
  ssh_status="sshd, ssh-keygen or puttygen is missing (scripts/deps.sh installs them)"
fi

# --- one VNC desktop per running demo machine ---
desktops=()
if [ $real_vms -eq 1 ]; then
  :   # the machines' own consoles are QEMU's
elif command -v Xvnc >/dev/null && command -v vncpasswd >/dev/null; then
  vncpasswd -f <<<"$vnc_password" >"$work/vncpasswd"
  chmod 600 "$work/vncpasswd"
  i=0
  while read -r name address port; do
    [ -n "$name" ] || continue
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then
      say "$address:$port is already in use; no desktop for $name"
      continue
    fi
    if started=$(bash "$root/scripts/demo/desktop.sh" "$name" "$address" "$port" "$work/vncpasswd" \
                   "${colours[i % ${#colours[@]}]}" "$work"); then
      for pid in $started; do pids+=("$pid"); done
      desktops+=("$name $address:$port")
    else
      for pid in $started; do pids+=("$pid"); done
      say "no desktop for $name"
    fi
    i=$((i + 1))
  done < <("$bin/mgmt-server" --demo --list-desktops)
else
  say "Xvnc or vncpasswd is missing (scripts/deps.sh installs them); no VNC desktops"
fi

# --- a Remote Desktop server behind the running machines' RDP links ---
rdp_status="not started"
rdp_free=()
for a in "${rdp_listen[@]}"; do
  if (exec 3<>"/dev/tcp/${a%:*}/${a#*:}") 2>/dev/null; then
    say "$a is already in use; no Remote Desktop server there"
  else
    rdp_free+=("$a")
  fi
done
if [ $real_vms -eq 1 ]; then
  rdp_status="not started: the real machines' consoles are VNC (\"系统桌面\" opens them in syncview)"
elif [ "$(id -u)" -ne 0 ]; then
  rdp_status="not started: xrdp runs as root only (start the demo as root to have it)"
elif [ ${#rdp_free[@]} -eq 0 ]; then
  rdp_status="not started: its addresses are all in use"
elif started=$(bash "$root/scripts/demo/rdp-server.sh" "$work/rdp" "$work/tls/server.crt" "$work/tls/server.key" \
                 "Zantro demo" "${rdp_free[@]}" 2>"$work/rdp-server.err"); then
  pids+=("$started")
  rdp_status="xrdp on ${rdp_free[*]}  (login screen only)"
else
  [ -n "$started" ] && pids+=("$started")
  rdp_status="not started: $(cat "$work/rdp-server.err")"
fi

# On the standard HTTPS port the port client's server needs no port, so
# that its direct links (server address + the computer's port) work.
port_server=$https_addr
if [ -n "$cloud_addr" ]; then port_server=${cloud_addr%:443}; fi
cat <<INFO

  Management server  http://$http_addr  (console)   https://$https_addr  (port client)
  Demo CA            ZANTRO_CA_FILE=$ZANTRO_CA_FILE
  Console login      server $http_addr   user admin / $admin_password$( [ $real_vms -eq 1 ] || echo '   (or user1 / user1)')
  Port client login  server $port_server  user admin / $admin_password
INFO
[ $real_vms -eq 1 ] || printf '  VNC password       %s\n' "$vnc_password"
printf '  Port client cloud  device ID ZT0001 (published port), ZT0002 (SSH tunnel)\n'
printf '  Cloud services     https://%s  (directory /wol.php, port service /wolservices/wolservices.php)\n' "$cloud_host"
printf '  Tunnel SSH server  %s\n' "$ssh_status"
for d in "${desktops[@]}"; do printf '  VNC desktop        %s\n' "$d"; done
printf '  Remote Desktop     %s\n' "$rdp_status"
[ -z "$storage" ] || printf '  Machine storage    %s  (template "memtest" in templates/)\n' "$storage"
cat <<INFO
  Request log        $work/requests.jsonl
  Try                curl -s -d 'u=admin&p=$admin_password&c=1&forceLogin=1' 'http://$http_addr/vm/vt4.php?method=login'

INFO

# --- a console and a port client that have never run find the demo server filled in ---
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
console_ini=$data_home/cumulodesk/cumulodesk.ini
if [ ! -e "$console_ini" ]; then
  mkdir -p "${console_ini%/*}"
  ( umask 077; printf '[system]\r\nhost=%s\r\nUser=admin\r\n' "$http_addr" >"$console_ini" )
  say "console settings written: server $http_addr, user admin"
fi
# The port client fills its login from the last server and that server's
# entry in its list (user, no password).
port_dir=$data_home/zantro
if [ ! -e "$port_dir/zantro.ini" ] && [ ! -e "$port_dir/host.txt" ]; then
  mkdir -p "$port_dir"
  ( umask 077
    printf '[system]\r\nlastHost=%s\r\n' "$port_server" >"$port_dir/zantro.ini"
    printf '%s=admin:\r\n' "$port_server" >"$port_dir/host.txt" )
  say "port client settings written: server $port_server, user admin"
fi

# --- the launcher, back again whenever every program has exited ---
forever() { while true; do sleep 3600 & wait $! || true; done; }
if [ ! -x "$bin/deskhub" ]; then
  say "deskhub is not built yet: the server and desktops keep running; press Ctrl+C to stop them"
  forever
fi
say "servers and desktops keep running until Ctrl+C; the launcher comes back when every program has exited"
quick=0
while true; do
  say "starting deskhub"
  started_at=$SECONDS
  "$bin/deskhub" &
  hub=$!
  pids+=("$hub")
  status=0
  wait "$hub" || status=$?
  sleep 1
  # Programs that end at once would bring the launcher back every second.
  if [ $((SECONDS - started_at)) -lt 4 ] && [ -z "$(running_programs)" ]; then
    quick=$((quick + 1))
  else
    quick=0
  fi
  if [ $quick -ge 3 ]; then
    say "deskhub ended at once three times (last status $status); not started again. Press Ctrl+C to stop the demo"
    forever
  fi
  while [ -n "$(running_programs)" ]; do sleep 1; done
  say "the programs have all exited"
done
