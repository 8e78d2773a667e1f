#!/usr/bin/env bash
# Installs what the build needs from Debian's packages. Safe to run again: packages already
# present are left alone.
# Usage: scripts/install-deps.sh [--product]
#   --product  only what the programs need to build and run (the run command)
#   (default)  that, and everything the test suite and the benchmarks use (the test command)
set -euo pipefail

mode=all
for arg in "$@"; do
  case "$arg" in
    --product) mode=product ;;
    *) echo "usage: scripts/install-deps.sh [--product]" >&2; exit 2 ;;
  esac
done

product=(
  # toolchain; ca-certificates also serve the programs' outbound HTTPS
  build-essential cmake ninja-build pkg-config ca-certificates
  # native libraries
  libsqlite3-dev
  # DNS messages of discovery (mDNS answers, reverse lookups)
  libldns-dev
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev rapidjson-dev
  libyaml-cpp-dev libre2-dev libfmt-dev
  libssh-dev libzip-dev zlib1g-dev
  libseccomp-dev libcap-dev libsystemd-dev libcrypt-dev
  # WebAssembly engines and their runtime; binaryen's wasm-opt optimises every linked engine
  clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32 wabt binaryen
  # data carried inside the programs: the scan presets' port list and the MAC vendor list
  nmap-common ieee-data
  # the service reads routes and neighbours with `ip`
  iproute2
)

suite=(
  git
  sqlite3 openssl
  # Unicode data: the regular-expression tables are generated from it and tested against it
  libicu-dev
  # the engines' fuzz targets (libFuzzer and the sanitizers' runtimes for clang)
  libclang-rt-14-dev
  # the naming rule of the tree (scripts/check-names.sh): clang-tidy 16 parses the C++23 sources
  clang-tidy-16 jq
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  util-linux procps psmisc curl
  # the simulated home network of the scan tests: filtered ports and hosts that drop ICMP echo;
  # nmap (below) is the reference scanner
  nftables
  # real protocol clients as test peers of the decoys, and the capture tools that recorded their
  # sessions for test fixtures
  lftp mosquitto-clients swaks libnet-ssleay-perl sntp nmap smbclient tcpdump tshark telnet adb ffmpeg
  python3-yaml redis-tools snmp miniupnpc python3-pymongo xvfb gvncviewer x11-apps imagemagick
  # the real servers the Redis and web decoys are measured against (bench/decoyroad), never
  # started as system services (see the install below)
  redis-server nginx
  # SSH clients for the SSH decoy: the real client with a password helper, the key scanner, and
  # a scriptable client for channels, window changes and broken-off sessions
  openssh-client sshpass python3-paramiko
  # the container host's client (its package brings the daemon too, which is never started: see
  # the install below)
  docker.io
  # stand-ins for the notification peers: an SMTP server with STARTTLS, HTTPS receivers, and a
  # private session bus with a desktop notification service on it
  python3 python3-aiosmtpd python3-dbus python3-gi dbus-daemon dbus-bin
  # the module repository's signing tools and the cross-check of their canonical JSON and signatures
  python3-securesystemslib
  # the web UI is tested in Debian's chromium, which playwright-core drives without a browser
  # download
  chromium
  # the dashboard's terminal setup, driven in a terminal multiplexer as a user would; the port
  # helper's capability sets read from outside
  tmux libcap2-bin
)

packages=("${product[@]}")
if [ "$mode" = all ]; then packages+=("${suite[@]}"); fi

# The web UI is built with npm (its packages come from the npm registry through package-lock.json).
# A machine may carry its own Node.js build, which brings npm and conflicts with Debian's npm
# package: Debian's are installed only where the commands are absent, and a Node.js older than the
# web toolchain supports (the lowest version of web/package.json's engines, Debian 12's own) is
# refused, since the web build would fail on it.
node_minimum=18.20.4
if command -v node >/dev/null; then
  node_version=$(node --version 2>/dev/null || true)
  too_old=yes
  if [[ "$node_version" =~ ^v([0-9]+)\.([0-9]+)\.([0-9]+) ]]; then
    IFS=. read -r -a need <<<"$node_minimum"
    too_old=no
    for i in 0 1 2; do
      have=$((10#${BASH_REMATCH[i + 1]}))
      if ((have != need[i])); then
        if ((have < need[i])); then too_old=yes; fi
        break
      fi
    done
  fi
  if [ "$too_old" = yes ]; then
    {
      echo "The Node.js on this machine, $(command -v node) (${node_version:-no version}), is older than the"
      echo "web UI's build supports ($node_minimum or later). Remove it, so that Debian's nodejs and npm"
      echo "are installed in its place, or put a newer Node.js first on PATH; then run this command again."
    } >&2
    exit 1
  fi
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    {
      echo "These Debian packages are missing: ${missing[*]}"
      echo "Installing them needs root, and sudo is not available. Ask an administrator to run:"
      echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}"
      echo "then run this command again."
    } >&2
    exit 1
  fi
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Packages installed for their clients must not start their daemons (docker.io brings dockerd):
# while installing, the standard policy hook refuses every service start, unless the machine has
# a policy of its own.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
