#!/usr/bin/env bash
# Installs, on Debian 12, what building and testing tolvane needs and the
# machine lacks. Run as root; does nothing when everything is there.
set -euo pipefail
need=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
      libprotobuf-dev protobuf-compiler libclang-rt-14-dev valgrind groff-base man-db
      python3 dpkg-dev file lintian pkgconf strace)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
