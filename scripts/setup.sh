#!/usr/bin/env bash
# Installs what the build, the tests and the Debian package need from
# Debian's archive, when it is missing. Packages named as arguments are
# installed along with them (the benchmark scripts name what they run).
#
# The argument "web" stands for what the web page's build and its browser
# tests need (the "web" preset): Emscripten, Node and npm, and Chromium,
# from Debian's archive without their recommended packages (a desktop's
# services, which a headless browser does not use); then puppeteer-core in
# web/node_modules, from the npm registry as web/package-lock.json fixes it.
# The argument "page" stands for what building the page alone needs
# (Emscripten and Node; no network), as the Debian package's build does.
# The argument "coverage" stands for llvm-profdata and llvm-cov (Debian's
# llvm), which fuzz/coverage.sh reads the fuzz targets' coverage with.
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
web=()
want_web=false
for package in "$@"; do
  if [ "$package" = coverage ]; then
    command -v llvm-profdata >/dev/null && command -v llvm-cov >/dev/null || need+=(llvm)
  elif [ "$package" = web ] || [ "$package" = page ]; then
    command -v em++ >/dev/null || web+=(emscripten)
    command -v node >/dev/null || web+=(nodejs)
    if [ "$package" = web ]; then
      want_web=true
      command -v npm >/dev/null || web+=(npm)
      command -v chromium >/dev/null || web+=(chromium)
    fi
  else
    need+=("$package")
  fi
done
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
# The source's layout, as .clang-format describes it.
command -v clang-format >/dev/null || need+=(clang-format)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The man page checks (mandoc, and col for its rendered text), and cpack's
# Debian package with its checks.
command -v mandoc >/dev/null || need+=(mandoc)
command -v col >/dev/null || need+=(bsdextrautils)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
command -v lintian >/dev/null || need+=(lintian)
if [ ${#need[@]} -gt 0 ] || [ ${#web[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  if [ ${#need[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${need[@]}"
  fi
  if [ ${#web[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${web[@]}"
  fi
fi
if $want_web; then
  # npm ci installs exactly what the lock file names, afresh.
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
fi
