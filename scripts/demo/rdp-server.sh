#!/usr/bin/env bash
# Starts a Remote Desktop server (xrdp, run as root) with a configuration of
# its own that listens only on the loopback addresses given and shows its
# login screen to any client; no desktop session is behind it. TLS with the
# certificate given, so that clients can check it against the demo's CA.
# Prints the server's pid on stdout; its log is DIR/xrdp.log.
#   rdp-server.sh DIR CERT KEY TITLE ADDRESS:PORT...
set -euo pipefail
dir=${1:?usage: rdp-server.sh DIR CERT KEY TITLE ADDRESS:PORT...}
cert=$2 key=$3 title=$4
shift 4
[ $# -gt 0 ] || { echo "rdp-server.sh: no address to listen on" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "rdp-server.sh: xrdp runs as root only; not started" >&2; exit 3; }
xrdp=$(command -v xrdp || echo /usr/sbin/xrdp)
[ -x "$xrdp" ] || { echo "rdp-server.sh: xrdp is not installed (scripts/deps.sh installs it)" >&2; exit 3; }

listen=()
for a in "$@"; do
  case $a in
    127.*:[0-9]*) listen+=("tcp://$a") ;;
    *) echo "rdp-server.sh: $a is not a loopback ADDRESS:PORT" >&2; exit 2 ;;
  esac
done

mkdir -p "$dir"
cat >"$dir/xrdp.ini" <<INI
[Globals]
ini_version=1
fork=false
port=${listen[*]}
use_vsock=false
security_layer=tls
crypt_level=high
certificate=$cert
key_file=$key
ssl_protocols=TLSv1.2, TLSv1.3
allow_channels=true
allow_multimon=true
bitmap_cache=true
bitmap_compression=true
bulk_compression=true
max_bpp=24
new_cursors=true
use_fastpath=both
ls_title=$title
blue=009cb5
grey=dedede
ls_top_window_bg_color=009cb5
ls_width=350
ls_height=430
ls_bg_color=dedede
ls_logo_filename=
ls_logo_x_pos=55
ls_logo_y_pos=50
ls_label_x_pos=30
ls_label_width=65
ls_input_x_pos=110
ls_input_width=210
ls_input_y_pos=220
ls_btn_ok_x_pos=142
ls_btn_ok_y_pos=370
ls_btn_ok_width=85
ls_btn_ok_height=30
ls_btn_cancel_x_pos=237
ls_btn_cancel_y_pos=370
ls_btn_cancel_width=85
ls_btn_cancel_height=30

[Logging]
LogFile=$dir/xrdp.log
LogLevel=INFO
EnableSyslog=false
EnableConsole=false

[Channels]
rdpdr=true
rdpsnd=true
drdynvc=false
cliprdr=true
rail=true
xrdpvr=true

[Xvnc]
name=Xvnc
lib=libvnc.so
username=ask
password=ask
ip=127.0.0.1
port=-1
INI

: >"$dir/xrdp.log"
"$xrdp" --nodaemon --config "$dir/xrdp.ini" >"$dir/xrdp.out" 2>&1 </dev/null &
pid=$!
echo "$pid"
for _ in $(seq 50); do
  [ "$(grep -c 'listening to port' "$dir/xrdp.log")" -ge $# ] && exit 0
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "rdp-server.sh: xrdp did not start listening (see $dir/xrdp.log)" >&2
exit 1
