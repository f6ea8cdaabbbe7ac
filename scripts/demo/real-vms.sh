#!/usr/bin/env bash
# Real machines for the demo: libvirt's daemons (started as root when they do
# not run) and two small QEMU machines that boot a memory tester, whose
# screen keeps changing, with their VNC consoles on loopback.
#
#   real-vms.sh up URI WORKDIR     defines the machines not there yet; prints
#                                  the names it defined (to remove on the way out)
#   real-vms.sh down URI NAME...   stops and removes those machines
#   real-vms.sh storage DIR [MB]   the server's storage folder (reachable by
#                                  QEMU's user) with one template, "memtest",
#                                  whose disk boots the memory tester through
#                                  GRUB; MB pads the disk with that much data
set -euo pipefail

if [ "${1:-}" = storage ]; then
  dir=${2:?storage folder}
  pad_mb=${3:-0}
  kernel=/boot/memtest86+x64.bin
  for tool in grub-mkstandalone qemu-img tar; do
    command -v $tool >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
  done
  [ -r /usr/lib/grub/i386-pc/boot.img ] || { echo "GRUB's PC images are missing (scripts/deps.sh installs grub-pc-bin)" >&2; exit 1; }
  mkdir -p "$dir"/{pool,iso,backup,templates,shares}
  # QEMU runs as its own user: it has to pass through to the pool.
  chmod 711 "$dir"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  printf 'set timeout=0\nmenuentry memtest { linux16 /boot/memtest.bin }\n' >"$tmp/grub.cfg"
  grub-mkstandalone -O i386-pc --format=i386-pc --modules="biosdisk linux16 normal" \
    --install-modules="biosdisk linux16 normal configfile memdisk tar part_msdos" \
    --fonts= --locales= --themes= -o "$tmp/core.img" \
    "boot/grub/grub.cfg=$tmp/grub.cfg" "boot/memtest.bin=$kernel"
  # Boot sector and GRUB's core image from the second sector on; the rest of
  # the disk is empty or, for a template of some size, random data.
  cat /usr/lib/grub/i386-pc/boot.img "$tmp/core.img" >"$tmp/disk.raw"
  size_mb=$((pad_mb + 8))
  truncate -s $((size_mb))M "$tmp/disk.raw"
  if [ "$pad_mb" -gt 0 ]; then
    head -c $((pad_mb))M /dev/urandom | dd of="$tmp/disk.raw" bs=1M seek=8 conv=notrunc status=none
  fi
  qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized "$tmp/disk.raw" "$tmp/memtest-disk1.vmdk"
  cat >"$tmp/memtest.ovf" <<OVF
<?xml version="1.0" encoding="UTF-8"?>
<Envelope ovf:version="1.0" xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData">
 <References><File ovf:id="file1" ovf:href="memtest-disk1.vmdk"/></References>
 <DiskSection><Info>Virtual disks</Info><Disk ovf:diskId="vmdisk1" ovf:fileRef="file1" ovf:capacity="$size_mb" ovf:capacityAllocationUnits="byte * 2^20"/></DiskSection>
 <VirtualSystem ovf:id="memtest"><Info>A memory tester</Info><Name>memtest</Name>
  <OperatingSystemSection ovf:id="1"><Info>Guest OS</Info><Description>Other</Description></OperatingSystemSection>
  <VirtualHardwareSection><Info>Hardware</Info>
   <Item><rasd:InstanceID>1</rasd:InstanceID><rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>1</rasd:VirtualQuantity></Item>
   <Item><rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits><rasd:InstanceID>2</rasd:InstanceID><rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>128</rasd:VirtualQuantity></Item>
  </VirtualHardwareSection>
 </VirtualSystem>
</Envelope>
OVF
  # The descriptor comes first in the archive.
  tar -C "$tmp" --format=ustar -cf "$dir/templates/memtest.ova" memtest.ovf memtest-disk1.vmdk
  exit 0
fi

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
  # What the system's device rules do elsewhere: /dev/kvm belongs to group
  # kvm, which QEMU's user is in. Without it libvirt finds KVM in QEMU but
  # not for that user, and probes QEMU again on every call.
  if [ -c /dev/kvm ] && ! su -s /bin/sh -c 'test -r /dev/kvm -a -w /dev/kvm' libvirt-qemu 2>/dev/null; then
    getent group kvm >/dev/null || groupadd --system kvm
    chgrp kvm /dev/kvm && chmod 660 /dev/kvm || echo "/dev/kvm: group kvm not set; machines run without it" >&2
    id -nG libvirt-qemu | grep -qw kvm || usermod -aG kvm libvirt-qemu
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
