#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the
# service needs. A no-op (a few milliseconds) when everything is present.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates
  # libraries
  libboost1.81-dev libsodium-dev libssl-dev libcurl4-openssl-dev
  libtomlplusplus-dev nlohmann-json3-dev libfmt-dev libre2-dev
  libprotobuf-dev protobuf-compiler libzstd-dev zlib1g-dev uuid-dev
  # keyboard layouts and their dead keys (xkb-data, libx11-data's compose tables)
  libxkbcommon-dev xkb-data libx11-data
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  python3 python3-nacl python3-cryptography openssl shellcheck dash
  iproute2 util-linux procps psmisc curl
  # update sandbox: ACL removal behind its chmod, an ext4 root on a loop device
  acl e2fsprogs
  dante-server tinyproxy
  # IPC message schema fuzz target (libFuzzer; std::expected needs clang 16)
  clang-16 libclang-rt-16-dev
  # HTTP client tests: an HTTPS proxy in front of tinyproxy, zstd bodies,
  # libcurl builds on other TLS libraries that the lazy loader must refuse
  stunnel4 zstd libcurl3-gnutls
  # WebSocket transport tests: a WebSocket peer
  python3-websockets
  # network probe tests: a STUN server
  coturn
)

missing=()
while read -r status pkg; do
  [ "$status" = "ii" ] || missing+=("$pkg")
done < <(for p in "${PACKAGES[@]}"; do
  s=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | tr -d ' ' || true)
  echo "${s:-none} $p"
done)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
