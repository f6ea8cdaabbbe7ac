#!/usr/bin/env bash
# Real machines for the demo: libvirt's daemons (started as root when they do
# not run) and two small QEMU machines that boot a memory tester, whose
# screen keeps changing, with their VNC consoles on loopback.
#
#   real-vms.sh up URI WORKDIR     defines the machines not there yet; prints
#                                  the names it defined (to remove on the way out)
#   real-vms.sh down URI NAME...   stops and removes those machines
set -euo pipefail

action=${1:?up or down}
uri=${2:?libvirt URI}
shift 2
kernel=/boot/memtest86+x64.bin
names=(zantro-memtest-1 zantro-memtest-2)
sizes=(64 128)

virsh_() { virsh -q -c "$uri" "$@"; }

if [ "$action" = down ]; then
  for name in "$@"; do
    virsh_ destroy "$name" >/dev/null 2>&1 || true
    virsh_ undefine "$name" >/dev/null 2>&1 || true
  done
  exit 0
fi

work=${1:?work folder}
command -v virsh >/dev/null || { echo "virsh is missing (scripts/deps.sh installs libvirt-clients)" >&2; exit 1; }
[ -r "$kernel" ] || { echo "$kernel is missing (scripts/deps.sh installs memtest86+)" >&2; exit 1; }

if [ "$uri" = qemu:///system ]; then
  # Without systemd nobody starts the daemons; as root the demo does.
  mkdir -p /var/log/libvirt /run/libvirt
  # The user the system daemon runs QEMU as; libvirt's full system package
  # would have made it.
  if ! getent passwd libvirt-qemu >/dev/null; then
    getent group libvirt-qemu >/dev/null || groupadd --system libvirt-qemu
    useradd --system --no-create-home --home-dir /var/lib/libvirt --shell /usr/sbin/nologin -g libvirt-qemu libvirt-qemu
  fi
  if ! pgrep -x virtlogd >/dev/null; then
    virtlogd -d || { echo "virtlogd did not start" >&2; exit 1; }
  fi
  if ! pgrep -x libvirtd >/dev/null; then
    libvirtd -d || { echo "libvirtd did not start (see /var/log/libvirt/libvirtd.log)" >&2; exit 1; }
  fi
  for _ in $(seq 50); do [ -S /run/libvirt/libvirt-sock ] && break; sleep 0.1; done
fi
virsh_ version >/dev/null 2>&1 || { echo "libvirt does not answer on $uri" >&2; exit 1; }

for i in "${!names[@]}"; do
  name=${names[i]}
  virsh_ dominfo "$name" >/dev/null 2>&1 && continue
  cat >"$work/$name.xml" <<XML
<domain type='qemu'>
  <name>$name</name>
  <memory unit='MiB'>${sizes[i]}</memory>
  <vcpu>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type><kernel>$kernel</kernel></os>
  <on_poweroff>destroy</on_poweroff>
  <devices>
    <graphics type='vnc' autoport='yes' listen='127.0.0.1'/>
    <video><model type='vga'/></video>
  </devices>
</domain>
XML
  virsh_ define "$work/$name.xml" >/dev/null || { echo "libvirt refused $name" >&2; exit 1; }
  echo "$name"
done
