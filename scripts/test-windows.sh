#!/usr/bin/env bash
# The Windows build: cross-built with mingw-w64 into build-windows/ and tested under Wine
# (CTest label windows), LorivanStore.exe included, whose pipe-contract tests are the Linux
# build's store tests driving it. Skipped, with a line saying so, where either is not installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LORIVAN_WINDOWS_BUILD_DIR:-$root/build-windows}"
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
   ! { command -v wine64 >/dev/null || [[ -x /usr/lib/wine/wine64 ]]; }; then
    echo "test-windows: mingw-w64 or Wine is not installed; the Windows build is skipped"
    exit 0
fi
# SQLite for LorivanStore.exe: the amalgamation from Debian's source package, made once per
# SQLite version and kept in the build folder (sqlite-cache/<version>/).
sqlite="$("$root/scripts/windows-sqlite.sh" "$build/sqlite-cache")"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DLORIVAN_LINUX_BUILD="${LORIVAN_BUILD_DIR:-$root/build}" \
      -DLORIVAN_SQLITE_AMALGAMATION="$sqlite" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
exec timeout --kill-after=30 900 ctest --output-on-failure -j"$(nproc)" -L windows
