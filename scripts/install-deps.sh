#!/usr/bin/env bash
# Installs everything the build, the product and the test suite need, from Debian's packages.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # native libraries
  libsqlite3-dev sqlite3
  # DNS messages of discovery (mDNS answers, reverse lookups)
  libldns-dev
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl
  libcurl4-openssl-dev
  nlohmann-json3-dev rapidjson-dev
  libyaml-cpp-dev libre2-dev libfmt-dev
  # Unicode data: the regular-expression tables are generated from it and tested against it
  libicu-dev
  libssh-dev libzip-dev zlib1g-dev
  libseccomp-dev libcap-dev libsystemd-dev libcrypt-dev
  # WebAssembly engines and their runtime; binaryen's wasm-opt optimises every linked engine
  clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32 wabt binaryen
  # the engines' fuzz targets (libFuzzer and the sanitizers' runtimes for clang)
  libclang-rt-14-dev
  # the naming rule of the tree (scripts/check-names.sh): clang-tidy 16 parses the C++23 sources
  clang-tidy-16 jq
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps psmisc curl
  # the simulated home network of the scan tests: filtered ports and hosts that drop ICMP echo;
  # nmap (above) is the reference scanner, and its nmap-common data gives the top-1000 port list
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
  # the MAC vendor list carried by the service
  ieee-data
  # the web UI is tested in Debian's chromium, which playwright-core drives without a browser
  # download (Node.js and npm: see below)
  chromium
  # the dashboard's terminal setup, driven in a terminal multiplexer as a user would; the port
  # helper's capability sets read from outside
  tmux libcap2-bin
)

# The web UI is built with npm (its packages come from the npm registry through package-lock.json).
# A machine may carry its own Node.js build, which brings npm and conflicts with Debian's npm
# package: Debian's are installed only where the commands are absent.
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
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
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
