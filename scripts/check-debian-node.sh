#!/usr/bin/env bash
# Builds the web UI with Debian 12's own Node.js and npm, the ones scripts/install-deps.sh installs
# on a machine that has no Node.js, whatever Node.js this machine carries. The packages apt would
# install for nodejs and npm on a bare Debian 12 (less those this machine has) are downloaded with
# apt-get and unpacked into a folder of their own, which a private mount namespace lays over /usr:
# there /usr/bin/node and /usr/bin/npm are Debian's, as on a fresh machine (Debian's node also loads
# some of its built-in modules from /usr/share/nodejs by their full path). In a copy of web/ it runs
# `npm ci`, the web build and the UI's unit tests, printing their output, and fails when one of
# them fails or when npm or Vite warn that the Node.js version is not supported.
# Needs apt's package lists, a Debian mirror and the npm registry.
# Usage: scripts/check-debian-node.sh [work folder]   (default: build/debian-node, kept for the
# next run: the packages are downloaded again only when apt's versions change)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
work=$(realpath -m "${1:-build/debian-node}")
mkdir -p "$work"
say() { echo "check-debian-node: $*" >&2; }

# What apt installs for nodejs and npm on a machine with nothing installed, with its versions.
: >"$work/empty-status"
mapfile -t wanted < <(apt-get install -s --no-install-recommends -o Dir::State::status="$work/empty-status" nodejs npm 2>/dev/null |
  sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p')
if [ ${#wanted[@]} -eq 0 ]; then
  say "apt finds no nodejs and npm to install: run apt-get update (as root) and try again"
  exit 1
fi
# The machine's own packages serve (its C library, OpenSSL, ICU...), but never its Node.js.
packages=()
for entry in "${wanted[@]}"; do
  name=${entry%%=*}
  case "$name" in
    nodejs | libnode* | npm) packages+=("$entry") ;;
    *) dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" || packages+=("$entry") ;;
  esac
done

root=$work/root
if [ "$(printf '%s\n' "${packages[@]}")" != "$(cat "$work/packages" 2>/dev/null)" ]; then
  say "downloading ${#packages[@]} Debian packages (nodejs, npm and what they need)"
  rm -rf "$work/debs" "$root" "$work/packages"
  mkdir -p "$work/debs" "$root"
  sandbox=()
  if [ "$(id -u)" -eq 0 ]; then sandbox=(-o APT::Sandbox::User=root); fi
  (cd "$work/debs" && apt-get download -qq "${sandbox[@]}" "${packages[@]}")
  for deb in "$work/debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  printf '%s\n' "${packages[@]}" >"$work/packages"
fi

app=$work/app
rm -rf "$app" "$work/dist"
mkdir -p "$app"
(cd web && cp -r package.json package-lock.json index.html vite.config.ts tsconfig.json src public build scripts test "$app/")

# The steps inside the namespace, with Debian's /usr over the machine's and a PATH that finds
# nothing else. npm's cache is the check's own, so that the packages come from the registry as
# they would on a fresh machine.
steps='
set -euo pipefail
export PATH=/usr/bin:/bin npm_config_cache=$1/npm-cache VS_SOURCE_DIR=$2 VS_WEB_OUT=$1/dist
cd "$1/app"
echo "node $(node --version), npm $(npm --version)"
if [ "$(node --version)" != "v$3" ]; then echo "node is $(command -v node), not v$3 of the nodejs package" >&2; exit 1; fi
npm ci --no-audit --no-fund
npm run build
npm test
'
node_version=$(printf '%s\n' "${packages[@]}" | sed -n 's/^nodejs=\([0-9]*:\)\{0,1\}\([0-9.]*\).*/\2/p')
run_steps=(/bin/bash -c "$steps" steps "$work" "$source_dir" "$node_version")
# The overlay is mounted as root of a mount namespace; an account other than root is root only in
# a user namespace of its own for that, and runs the steps as itself again in one nested inside,
# since npm as root would hand the unpacked files to their archives' owners.
overlay=(unshare --mount)
if [ "$(id -u)" -ne 0 ]; then
  overlay+=(--map-root-user)
  run_steps=(unshare --map-user="$(id -u)" --map-group="$(id -g)" "${run_steps[@]}")
fi
say "building the web UI with Debian's Node.js $node_version in $app"
status=0
"${overlay[@]}" /bin/sh -c 'mount -t overlay overlay -o "lowerdir=$0/usr:/usr" /usr && exec "$@"' "$root" "${run_steps[@]}" 2>&1 |
  tee "$work/log" || status=$?

versions=$(sed -n 's/^node \(v[^,]*\), npm \(.*\)$/node \1, npm \2/p' "$work/log" | head -n 1)
versions=${versions:-node $node_version}
warnings=$(grep -E 'EBADENGINE|Unsupported engine|requires Node\.js version|You are using Node\.js' "$work/log" || true)
if [ "$status" -ne 0 ]; then
  say "the web UI does not build or pass its unit tests with Debian's $versions: see above"
  exit 1
fi
if [ -n "$warnings" ]; then
  say "the web toolchain does not support Debian's $versions:"
  echo "$warnings" >&2
  exit 1
fi
say "the web UI builds and passes its unit tests with Debian's $versions"
