#!/bin/bash
# Checks of the run command's set-up (scripts/install-deps.sh, scripts/build.sh --product).
#   packages SOURCE      the install script on a bare machine, with stand-ins for dpkg-query,
#                        apt-get and sudo that record what it asks for
#   product-tree SOURCE  a build tree of the programs alone configures without the test tools
set -euo pipefail
what=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Packages only the tests, benchmarks and developer tools use.
test_only=(docker.io nginx redis-server tshark tcpdump ffmpeg adb smbclient lftp swaks
  mosquitto-clients python3-pymongo gvncviewer clang-tidy-16 googletest libgtest-dev
  libgmock-dev libbenchmark-dev libclang-rt-14-dev libicu-dev chromium nmap xvfb tmux sshpass
  python3-paramiko redis-tools miniupnpc python3-aiosmtpd python3-securesystemslib dbus-daemon)
# A few of what the programs cannot be built or run without.
needed=(cmake ninja-build clang-14 wabt binaryen libsqlite3-dev libboost1.81-dev libssh-dev
  nmap-common ieee-data iproute2 nodejs npm ca-certificates)

# Runs the install script as an account that is not root (so that nothing on this machine
# changes), with PATH holding only the stand-ins and the few tools the script calls.
# Usage: install_as_user WITH_SUDO INSTALLED_LIST [script arguments...]; leaves the exit status
# in $status, the recorded calls in $work/calls and the script's standard error in $work/err.
# With $node_stub set, the machine carries a Node.js of that version and its npm.
node_stub=
install_as_user() {
  local with_sudo=$1 installed=$2
  shift 2
  local bin=$work/bin
  rm -rf "$bin" "$work/calls" "$work/err"
  mkdir -p "$bin"
  for tool in bash grep id tee chmod rm cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  if [ -n "$node_stub" ]; then
    printf '#!/bin/bash\necho %s\n' "$node_stub" >"$bin/node"
    printf '#!/bin/bash\nexit 0\n' >"$bin/npm"
  fi
  cat >"$bin/dpkg-query" <<STUB
#!/bin/bash
grep -qxF -- "\${@: -1}" "$installed" && echo "install ok installed"
exit 0
STUB
  cat >"$bin/apt-get" <<STUB
#!/bin/bash
echo "apt-get \$*" >>"$work/calls"
STUB
  if [ "$with_sudo" = yes ]; then
    cat >"$bin/sudo" <<STUB
#!/bin/bash
echo "sudo \$1" >>"$work/calls"
if [ "\$1" = apt-get ]; then exec "\$@"; fi
cat >/dev/null
STUB
  fi
  chmod 755 "$bin"/*
  chmod 755 "$work"
  touch "$work/calls"
  chmod 666 "$work/calls"
  local run=()
  if [ "$(id -u)" -eq 0 ]; then run=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
  status=0
  "${run[@]}" /usr/bin/env -i PATH="$bin" /bin/bash "$source_dir/scripts/install-deps.sh" "$@" \
    2>"$work/err" || status=$?
}

installed_packages() { sed -n 's/^apt-get install -y -qq --no-install-recommends //p' "$work/calls" | tr ' ' '\n'; }

case "$what" in
packages)
  : >"$work/none"

  install_as_user yes "$work/none" --product
  [ "$status" -eq 0 ] || fail "--product ended with $status: $(cat "$work/err")"
  installed_packages | sort >"$work/product"
  for p in "${test_only[@]}"; do grep -qxF "$p" "$work/product" && fail "--product installs the test package $p"; done
  for p in "${needed[@]}"; do grep -qxF "$p" "$work/product" || fail "--product does not install $p"; done
  grep -qxF "sudo apt-get" "$work/calls" || fail "the install does not go through sudo: $(cat "$work/calls")"

  install_as_user yes "$work/none"
  [ "$status" -eq 0 ] || fail "the full install ended with $status: $(cat "$work/err")"
  installed_packages | sort >"$work/all"
  for p in "${test_only[@]}"; do grep -qxF "$p" "$work/all" || fail "the full install leaves out $p"; done
  missing_from_all=$(comm -23 "$work/product" "$work/all")
  [ -z "$missing_from_all" ] || fail "the full install leaves out product packages: $missing_from_all"

  # Without root and without sudo the script names what is missing and how to install it.
  install_as_user no "$work/none" --product
  [ "$status" -eq 1 ] || fail "without sudo the script ended with $status, not 1"
  grep -q "^  apt-get update && apt-get install --no-install-recommends .*libsqlite3-dev" "$work/err" \
    || fail "without sudo the script does not give the administrator's command: $(cat "$work/err")"
  grep -q "missing: .*clang-14" "$work/err" || fail "without sudo the missing packages are not named"
  grep -q "sudo: command not found" "$work/err" && fail "without sudo the script still calls sudo"
  [ ! -s "$work/calls" ] || fail "without sudo the script still called: $(cat "$work/calls")"

  # Everything present: nothing is installed and nothing needs root.
  cp "$work/all" "$work/every"
  printf '%s\n' nodejs npm >>"$work/every"
  install_as_user no "$work/every"
  [ "$status" -eq 0 ] || fail "with every package present the script ended with $status: $(cat "$work/err")"
  [ ! -s "$work/calls" ] || fail "with every package present the script called: $(cat "$work/calls")"

  install_as_user yes "$work/none" --tests
  [ "$status" -eq 2 ] || fail "an unknown argument ended with $status, not 2"

  # A Node.js of the machine's own is kept when the web toolchain supports it, and refused, with
  # what to do, when it is older.
  for case in v16.20.2:refused v18.20.3:refused not-a-version:refused v18.20.4:kept v20.20.2:kept v24.1.0:kept; do
    node_stub=${case%%:*}
    install_as_user yes "$work/none" --product
    if [ "${case#*:}" = kept ]; then
      [ "$status" -eq 0 ] || fail "with Node.js $node_stub the script ended with $status: $(cat "$work/err")"
      installed_packages | grep -qxE 'nodejs|npm' && fail "with Node.js $node_stub Debian's nodejs or npm is installed too"
    else
      [ "$status" -eq 1 ] || fail "with Node.js $node_stub the script ended with $status, not 1"
      grep -q "$node_stub.*older than" "$work/err" && grep -q "18.20.4 or later" "$work/err" ||
        fail "with Node.js $node_stub the script does not say that it is too old: $(cat "$work/err")"
      [ ! -s "$work/calls" ] || fail "with Node.js $node_stub the script still called: $(cat "$work/calls")"
    fi
  done
  node_stub=
  ;;
product-tree)
  tree=$work/tree
  cmake -S "$source_dir" -B "$tree" -G Ninja -DVS_BUILD_TESTS=OFF -DVS_BUILD_BENCH=OFF >"$work/out" 2>&1 \
    || fail "the programs alone do not configure: $(tail -n 20 "$work/out")"
  targets=$(ninja -C "$tree" -t targets all 2>/dev/null | cut -d: -f1)
  for program in vellastone-pot vellastone-engine-worker vellastone-bind-helper vellastone-dashboard vellastone-app-update; do
    grep -qx "bin/$program" <<<"$targets" || fail "the product tree does not build $program"
  done
  grep -Eq 'gtest|gmock|benchmark|fuzz_engines|_test$' <<<"$targets" \
    && fail "the product tree builds test targets: $(grep -E 'gtest|gmock|benchmark|fuzz_engines|_test$' <<<"$targets" | head -n 5)"
  ;;
*)
  echo "usage: run_command_test.sh packages|product-tree SOURCE" >&2
  exit 2
  ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "ok"
