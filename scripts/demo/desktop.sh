#!/usr/bin/env bash
# Starts one VNC desktop: an Xvnc on ADDRESS:PORT with VNC password
# authentication, a coloured background and an xterm. Prints the pids it
# started (Xvnc first) on stdout; its diagnostics go to LOGDIR.
#   desktop.sh NAME ADDRESS PORT PASSWORDFILE COLOUR LOGDIR
set -euo pipefail
name=$1 address=$2 port=$3 passwordfile=$4 colour=$5 logdir=$6

# A display number nobody uses: neither a lock file nor a socket.
n=20
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do
  n=$((n + 1))
  [ $n -lt 200 ] || { echo "desktop.sh: no free X display number" >&2; exit 1; }
done

Xvnc ":$n" -rfbport "$port" -interface "$address" -SecurityTypes VncAuth \
  -PasswordFile "$passwordfile" -geometry 1280x800 -depth 24 -desktop "$name" \
  -nolisten tcp >"$logdir/xvnc-$name.log" 2>&1 &
xvnc=$!
echo "$xvnc"

for _ in $(seq 50); do
  [ -S "/tmp/.X11-unix/X$n" ] && break
  kill -0 "$xvnc" 2>/dev/null || { echo "desktop.sh: Xvnc for $name did not start (see $logdir/xvnc-$name.log)" >&2; exit 1; }
  sleep 0.1
done

export DISPLAY=":$n"
if command -v xsetroot >/dev/null; then
  xsetroot -solid "$colour" || true
elif command -v display >/dev/null; then
  timeout 10 display -window root -size 8x8 "xc:$colour" >/dev/null 2>&1 || true
fi
if command -v xterm >/dev/null; then
  xterm -geometry 90x24+60+60 -T "$name" -hold -e sh -c \
    "cd; echo 'This is the desktop of $name ($address:$port).'; echo; exec \"\${SHELL:-/bin/sh}\"" \
    >"$logdir/xterm-$name.log" 2>&1 &
  echo "$!"
fi
