#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only
# when some are missing. Safe to run again: does nothing when all are there.
# Extra package names given as arguments are installed too (scripts/fuzz.sh
# asks for clang and its libFuzzer runtime this way).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core python3 diffutils procps
  systemd man-db groff-base dpkg-dev file
  ser2net picocom iproute2 zlib1g-dev cpio
  mosquitto mosquitto-clients libmosquitto-dev openssl
  "$@"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# The qemu suite's emulator, where the archive has it (the suite skips
# without it); a fresh machine's package lists may not know it yet.
if ! installed qemu-system-x86; then
  has_qemu() { apt-cache policy qemu-system-x86 2>/dev/null | grep -q 'Candidate: [0-9]'; }
  has_qemu || "${sudo_cmd[@]}" apt-get update -q || true
  if has_qemu; then
    packages+=(qemu-system-x86)
  else
    echo "setup: qemu-system-x86 is not in the package archive; the qemu suite will skip" >&2
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
