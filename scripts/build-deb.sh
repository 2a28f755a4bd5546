#!/usr/bin/env bash
# Builds the Debian package of VARA (daemon, tools, runtime library, unit, manual pages)
# from a release build in BUILD_DIR, and checks it with lintian when that is installed.
#   scripts/build-deb.sh [BUILD_DIR]      → BUILD_DIR/vara_VERSION_ARCH.deb
# The Maintainer field comes from -DVARA_PACKAGE_MAINTAINER="NAME <ADDRESS>" given once
# to a configuration of BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
# Only what the package holds is built: not the test, benchmark and fuzz programs, which
# an installation would otherwise build first.
# The prefix /usr gives the libraries Debian's multiarch folder.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVARA_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" -j2 --target vara varactl vara-reg cfs vara-echo vara_man_pages vara_package_docs
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/vara_*.deb)
echo "package: $deb"
if command -v lintian >/dev/null; then
  lintian --info "$deb" || true
fi
