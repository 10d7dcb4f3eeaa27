#!/usr/bin/env bash
# Builds the Debian package from a clean tree: the binary and the web page
# in a Release build with Debian's build flags (all hardening on), then
# cpack. The page is built by Emscripten, offline.
# Leaves build/package/jov_<version>_<arch>.deb and prints its name.
# CXXFLAGS, LDFLAGS and DEB_BUILD_MAINT_OPTIONS from the environment are
# honoured, as dpkg-buildflags honours them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh page

export DEB_BUILD_MAINT_OPTIONS="${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}"
# CMake reads CXXFLAGS and LDFLAGS but not CPPFLAGS, which carries
# _FORTIFY_SOURCE.
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS

rm -rf build/package
cmake --workflow --preset package
ls build/package/jov_*.deb
