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
  ser2net picocom iproute2 zlib1g-dev
  mosquitto mosquitto-clients libmosquitto-dev openssl
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
