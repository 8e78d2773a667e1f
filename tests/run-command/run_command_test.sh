#!/bin/bash
# Checks of the run command's set-up (scripts/install-deps.sh, scripts/build.sh --product).
#   packages SOURCE      the install script on a bare machine, with stand-ins for dpkg-query,
#                        apt-get and sudo that record what it asks for
#   product-tree SOURCE  a build tree of the programs alone configures without the test tools
#   build-output SOURCE  the run and test commands show the build's progress and errors, on a
#                        small project in place of the product's
#   web-packages SOURCE  the run command when the web UI's packages cannot be fetched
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

# A copy of the run, test and build commands in TREE, with an install step that only says it ran
# (and fails while $install_fails is set), and the start of a project's CMakeLists.txt that takes
# the build command's options.
standin_tree() {
  mkdir -p "$1/scripts"
  cp "$source_dir/scripts/run.sh" "$source_dir/scripts/test.sh" "$source_dir/scripts/build.sh" \
    "$source_dir/scripts/netns-run.sh" "$1/scripts/"
  printf '#!/bin/bash\necho "install-deps $*" >&2\n[ -z "${install_fails:-}" ]\n' >"$1/scripts/install-deps.sh"
  chmod 755 "$1/scripts/"*.sh
  cat >"$1/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(standin CXX)
option(VS_BUILD_TESTS "" ON)
option(VS_BUILD_BENCH "" ON)
option(VS_SANITIZE "" OFF)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
CMAKE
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
build-output)
  # The real run, test and build commands in a copy of the scripts, over a project of one program
  # that stands in for the dashboard; the install step is a stand-in that changes nothing.
  tree=$work/tree
  standin_tree "$tree"
  cp "$tree/CMakeLists.txt" "$work/project-start"
  echo 'int main() { return undeclared_name; }' >"$tree/dashboard.cpp"

  # An install that fails stops the run command before the build.
  status=0
  install_fails=1 bash "$tree/scripts/run.sh" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "run.sh after a failed install ended with $status, not 1"
  grep -q "^run: the packages the programs need are not all installed (see above), so nothing was built" "$work/out" ||
    fail "run.sh does not say that the install failed: $(cat "$work/out")"
  grep -q "^build:" "$work/out" && fail "run.sh built after a failed install: $(cat "$work/out")"

  # A tree that does not configure: CMake's error and the step.
  echo 'find_package(NoSuchPackage REQUIRED)' >>"$tree/CMakeLists.txt"
  status=0
  bash "$tree/scripts/run.sh" >"$work/out" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "run.sh with a tree that does not configure ended with 0"
  grep -q "NoSuchPackage" "$work/out" || fail "run.sh does not show CMake's error: $(cat "$work/out")"
  grep -q "^build: configuring build-product/ failed (CMake's messages above)" "$work/out" ||
    fail "run.sh does not say that configuring failed: $(cat "$work/out")"

  cp "$work/project-start" "$tree/CMakeLists.txt"
  cat >>"$tree/CMakeLists.txt" <<'CMAKE'
add_executable(dashboard dashboard.cpp)
set_target_properties(dashboard PROPERTIES OUTPUT_NAME vellastone-dashboard)
if(VS_BUILD_TESTS)
  enable_testing()
  add_test(NAME standin_test COMMAND dashboard)
endif()
CMAKE
  for command in run.sh test.sh; do
    status=0
    bash "$tree/scripts/$command" --data "$work/data" >"$work/out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$command with a source that does not compile ended with 0"
    grep -q "error: .undeclared_name. was not declared" "$work/out" || fail "$command does not show the compiler's error: $(cat "$work/out")"
    grep -q "^build: building build.* failed at the step marked FAILED above" "$work/out" ||
      fail "$command does not say which step failed: $(cat "$work/out")"
    grep -q "^dashboard " "$work/out" && fail "$command started the program of a failed build"
  done

  # The test command's tree first, as a developer has it; then the run command builds and starts
  # the program, showing the build, and its tree offers none of the suite's tests.
  cat >"$tree/dashboard.cpp" <<'CPP'
#include <cstdio>
#include <unistd.h>
int main(int argc, char** argv) {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return 1;
  std::printf("dashboard %s", exe);
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
}
CPP
  bash "$tree/scripts/build.sh" >"$work/out" 2>&1 || fail "the test command's build failed: $(cat "$work/out")"
  status=0
  bash "$tree/scripts/run.sh" --data "$work/data" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "run.sh ended with $status: $(cat "$work/out")"
  grep -q "^install-deps --product$" "$work/out" || fail "run.sh does not install the programs' packages: $(cat "$work/out")"
  grep -q "Linking CXX executable bin/vellastone-dashboard" "$work/out" || fail "run.sh does not show the build's progress: $(cat "$work/out")"
  started=$(sed -n 's/^dashboard \([^ ]*\) --data .*/\1/p' "$work/out")
  [ -n "$started" ] || fail "run.sh did not start the program with its arguments: $(cat "$work/out")"
  if [ -n "$started" ]; then
    program_tree=$(dirname "$(dirname "$started")")
    tests=$(ctest --test-dir "$program_tree" -N | sed -n 's/^Total Tests: //p')
    [ "$tests" = 0 ] || fail "the run command's tree $program_tree offers $tests tests"
  fi
  ;;
web-packages)
  # The real run and build commands and the web UI's own build rules, with npm unable to reach its
  # registry (offline, with an empty cache), as on a machine without a network.
  tree=$work/tree
  standin_tree "$tree"
  mkdir -p "$tree/web" "$tree/engine/httpconfig" "$tree/internal/core/config/data"
  cp -r "$source_dir/web/CMakeLists.txt" "$source_dir/web/package.json" "$source_dir/web/package-lock.json" \
    "$source_dir/web/include" "$tree/web/"
  touch "$tree/web/index.html" "$tree/web/vite.config.ts" "$tree/web/tsconfig.json" \
    "$tree/engine/httpconfig/default_pack.cpp" "$tree/internal/core/config/data/modules.yaml"
  cat >>"$tree/CMakeLists.txt" <<'CMAKE'
function(vs_test)
endfunction()
add_subdirectory(web)
add_executable(dashboard dashboard.cpp)
target_link_libraries(dashboard PRIVATE webui)
CMAKE
  echo 'int main() {}' >"$tree/dashboard.cpp"
  status=0
  npm_config_offline=true npm_config_cache=$work/npm-cache bash "$tree/scripts/run.sh" >"$work/out" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "run.sh without the npm registry ended with 0"
  grep -Eq "npm (error|ERR!) code ENOTCACHED" "$work/out" || fail "run.sh does not show npm's error: $(cat "$work/out")"
  grep -q "The web UI's packages could not be installed (npm's error above)" "$work/out" ||
    fail "run.sh does not say that the web UI's packages could not be fetched: $(cat "$work/out")"
  grep -q "^build: building build-product/ failed" "$work/out" || fail "run.sh does not say that the build failed: $(cat "$work/out")"
  ;;
*)
  echo "usage: run_command_test.sh packages|product-tree|build-output|web-packages SOURCE" >&2
  exit 2
  ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "ok"
