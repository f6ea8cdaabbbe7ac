#!/usr/bin/env bash
# Time from "createvm" with a template of some size to a running machine, on
# a real libvirt host, through the server's HTTP interface as the console
# uses it. Prints the time of each step: the disk converted from the
# template, the machine defined, the machine running.
#
#   bench/mgmt-server/create-from-template.sh [BUILD_DIR [MB [URI]]]
#     BUILD_DIR  where bin/mgmt-server is (default: build)
#     MB         random data in the template's disk (default: 200)
#     URI        libvirt host (default: qemu:///system; needs its daemons)
#   SECOND_HOST_URI=URI (environment): the machine is made on this second host
#     instead, its disk sent into a pool of that host (made below the work folder
#     and removed at the end); the time then includes the upload.
#
# The machine it makes is called bench-create-NNNN (MGMT_TEST_PREFIX replaces
# "bench-") and is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
mb=${2:-200}
uri=${3:-qemu:///system}
server_bin=$build/bin/mgmt-server
second=${SECOND_HOST_URI:-}
[ -x "$server_bin" ] || { echo "$server_bin is missing: build the mgmt-server target" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-create.XXXXXX")
chmod 711 "$work"   # QEMU's own user passes through to the pool
server=
prefix=${MGMT_TEST_PREFIX:-bench-}
name=${prefix}create-$$
target=$uri
vmsip=127.0.0.1
extra=()
if [ -n "$second" ]; then
  target=$second
  vmsip=$(sed -n 's|^[a-z+]*://\([^@/]*@\)\{0,1\}\([^:/?]*\).*|\2|p' <<<"$second")
  extra=(--libvirt "$second" --host-pool "${prefix}pool-$$" --host-storage "$work/hoststore")
fi
url=
session=
call() {   # METHOD FIELDS... -> the reply on stdout
  local method=$1
  shift
  local args=()
  for f in "$@"; do args+=(--data-urlencode "$f"); done
  curl -s --max-time 120 "${args[@]}" "$url/vm/vt4.php?method=$method"
}
field() { sed -n "s/.*\"$1\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p" | head -1; }
now_ms() { date +%s%3N; }

cleanup() {
  if [ -n "$session" ]; then
    virsh -q -c "$target" destroy "$name" >/dev/null 2>&1 || true
    call deletevm "sessionid=$session" "vmsip=$vmsip" "name=$name" >/dev/null 2>&1 || true
    for _ in $(seq 50); do virsh -q -c "$target" dominfo "$name" >/dev/null 2>&1 || break; sleep 0.2; done
  fi
  virsh -q -c "$target" undefine "$name" >/dev/null 2>&1 || true
  if [ -n "$second" ]; then
    for p in "${prefix}pool-$$" "${prefix}pool-$$-iso"; do
      virsh -q -c "$second" pool-destroy "$p" >/dev/null 2>&1 || true
      virsh -q -c "$second" pool-undefine "$p" >/dev/null 2>&1 || true
    done
  fi
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  [ -z "$server" ] || wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

storage=$work/storage
bash "$root/scripts/demo/real-vms.sh" storage "$storage" "$mb"
ova=$storage/templates/memtest.ova
echo "template: $(du -m "$ova" | cut -f1) MB archive, $((mb + 8)) MB disk"

( umask 077; head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$work/password" )
"$server_bin" --libvirt "$uri" --storage "$storage" --domain-type qemu --http 127.0.0.1:0 \
  --admin-password-file "$work/password" "${extra[@]}" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$work/server.log" | head -1)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/server.log"; echo "the server did not start" >&2; exit 1; }
url=${url%/}
session=$(call login u=admin "p=$(cat "$work/password")" c=1 forceLogin=1 | field sessionid)
[ -n "$session" ] || { echo "no login" >&2; exit 1; }

template="[\"$ova\",[\"Other\",\"memtest\",\"1\",\"128M\"]]"
t0=$(now_ms)
reply=$(call createvm "sessionid=$session" "vmsip=$vmsip" "name=$name" "OVApath=$template" cpu=1 mem=128 disksize=1)
progress=$(field progress <<<"$reply")
[ -n "$progress" ] || { echo "createvm: $reply" >&2; exit 1; }
percent=0
for _ in $(seq 3000); do   # at most 10 minutes
  reply=$(call progressget "sessionid=$session" "progress=$progress" "vmsip=$vmsip")
  percent=$(sed -n 's/.*"percent":\([0-9]*\).*/\1/p' <<<"$reply")
  grep -q '"error":"0"' <<<"$reply" || { echo "progressget: $reply" >&2; exit 1; }
  [ "${percent:-0}" -ge 100 ] && break
  sleep 0.2
done
[ "${percent:-0}" -ge 100 ] || { echo "the conversion did not end" >&2; exit 1; }
t1=$(now_ms)
reply=$(call createvmend "sessionid=$session" "vmsip=$vmsip" "vmname=$name" cpu=1 mem=128 disksize=1 "OVApath=$template")
id=$(field id <<<"$reply")
[ -n "$id" ] || { echo "createvmend: $reply" >&2; exit 1; }
t2=$(now_ms)
reply=$(call poweron "sessionid=$session" "vmsip=$vmsip" "id=$id")
grep -q '"error":"0"' <<<"$reply" || { echo "poweron: $reply" >&2; exit 1; }
state=
for _ in $(seq 600); do
  state=$(virsh -q -c "$target" domstate "$name" 2>/dev/null || true)
  [ "$state" = running ] && break
  sleep 0.1
done
[ "$state" = running ] || { echo "the machine did not run" >&2; exit 1; }
t3=$(now_ms)

[ -z "$second" ] || echo "on the second host $vmsip"
printf 'disk converted from the template  %6d ms\n' $((t1 - t0))
printf 'machine defined                   %6d ms\n' $((t2 - t1))
printf 'machine running                   %6d ms\n' $((t3 - t2))
printf 'createvm to a running machine     %6d ms\n' $((t3 - t0))
