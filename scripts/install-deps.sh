#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# Idempotent: when every package is present it does nothing and needs no network.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  libcurl4-openssl-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libyaml-dev
  libyara-dev yara
  liblua5.3-dev
  libpcre3-dev
  liblz4-dev lz4
  libmsgpack-dev
  libzip-dev
  zlib1g-dev
  libxml2-dev
  libcpp-httplib-dev
  libdbus-1-dev dbus-daemon
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-olefile python3-pefile
  # eBPF programs of the network and DNS feeds: compiled at build time by clang against the
  # running kernel's types (bpftool) and loaded with libbpf.
  libbpf-dev bpftool llvm
  # The front end of the check that the sources build under clang -Werror (make fuzz).
  clang
)

# Extra tools: --fuzz for the libFuzzer build, --bench for the benchmark references,
# --fixtures for regenerating committed test fixtures.
for arg in "$@"; do
  case "$arg" in
    --fuzz) PACKAGES+=(libclang-rt-14-dev) ;;
    --bench) PACKAGES+=(rapidjson-dev lz4 openssl curl gcc-mingw-w64-x86-64 mono-mcs osslsigncode lua5.3) ;;
    # The compilers of the Authenticode fixture programs and their offline signer (2.9, from
    # bookworm-backports; the tests use it as their oracle and skip that check without it).
    --fixtures) PACKAGES+=(gcc-mingw-w64-x86-64 gcc-mingw-w64-i686 osslsigncode mono-mcs) ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
