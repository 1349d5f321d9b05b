#!/bin/sh
# Behind the tests teleo.packages and teleo.packages-lintian.
#   PackagesTest.sh build CPACK BUILD_DIR WORK   the .deb files of BUILD_DIR into WORK
#   PackagesTest.sh lintian WORK                 lintian finds no error or warning in them
#                                                (77, skipped, where lintian is missing)
set -eu
case $1 in
  build)
    cpack=$2 build=$3 work=$4
    rm -rf "$work"
    if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work" > "$work.log" 2>&1; then
      cat "$work.log"
      exit 1
    fi
    ls "$work"/*.deb ;;
  lintian)
    work=$2
    if ! command -v lintian > /dev/null 2>&1; then
      echo "skipped: no lintian (scripts/install-deps installs it)"
      exit 77
    fi
    lintian --fail-on error,warning "$work"/*.deb ;;
esac
