#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# The optional ones (the public design and cell library of the real-design demo) are tried
# once; when they cannot be fetched, everything else still builds and the demo is skipped.
# postgresql brings the server binaries the PostgreSQL store's tests start a throwaway server
# with (Debian's package also makes the unprivileged "postgres" user they run it as).
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libboost-dev
          libsqlite3-dev libisal-dev libcapnp-dev capnproto libssl-dev openssl iproute2 doxygen
          nlohmann-json3-dev yosys
          clang libclang-rt-14-dev libpq-dev postgresql time
          pybind11-dev python3-pybind11 python3-dev python3-pytest python3-venv python3-setuptools
          python3-wheel)
optional=(iverilog qflow-tech-osu035)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
missing_optional=()
for p in "${optional[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing_optional+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && [ "${#missing_optional[@]}" -eq 0 ] && exit 0
sudo_cmd=""
if [ "$(id -u)" != 0 ] && command -v sudo >/dev/null 2>&1; then sudo_cmd="sudo"; fi
$sudo_cmd apt-get update
if [ "${#missing[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
fi
for p in "${missing_optional[@]}"; do
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "$p" ||
    echo "setup: optional package $p could not be installed; the real-design demo will be skipped"
done
