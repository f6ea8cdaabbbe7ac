#!/usr/bin/env bash
# Installs every Debian package the suite needs to build, test and run its demo.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ninja-build ccache file
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev libqt6svg6 libxcb1-dev
  zlib1g-dev libjpeg62-turbo-dev liblzo2-dev libomniorb4-dev libzip-dev
  nettle-dev libssl-dev libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev libvirt-dev
  # real machines for the server (--libvirt) and its integration test
  libvirt-daemon libvirt-daemon-driver-qemu libvirt-clients qemu-utils
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # X displays, window tools and screenshots for the demo and the tests
  xvfb xauth x11-utils x11-xserver-utils xdotool xclip xterm imagemagick openbox
  tigervnc-standalone-server tigervnc-tools
  # peers: tunnel, SSH server, Remote Desktop client and server, HTTPS
  putty-tools openssh-server openssh-client freerdp2-x11 xrdp openssl curl
  # opens web pages (device pages, links) in the desktop's browser
  xdg-utils
  # network namespaces and loopback addresses (ip, ss, unshare)
  iproute2 util-linux
  # package checks (scripts/check-package.sh, scripts/check-fresh.sh)
  debootstrap desktop-file-utils
  # a third VNC server family for the viewer's tests
  qemu-system-x86 memtest86+
  # disk images of the management server's libvirt hosts
  qemu-utils
  # (the demo template boots the memory tester from its disk through GRUB)
  grub-pc-bin
  fonts-wqy-zenhei fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all packages present"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps: missing packages and no sudo; as root run: apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

# The demo and the tests run xrdp with a configuration of their own on
# loopback; the system service the package sets up would offer a login on
# every network interface, so it is switched off again when installed here.
if [[ " ${missing[*]} " == *" xrdp "* ]] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  "${SUDO[@]}" systemctl disable --now xrdp xrdp-sesman >/dev/null 2>&1 || true
  echo "deps: xrdp's system service switched off (the demo and the tests start their own on loopback)"
fi
