#!/usr/bin/env bash
# The client's Debian package: `cpack -G DEB` makes it from the build, `dpkg-deb --info`
# reads the program's version from it, and the client installed into a scratch root (by
# extraction) prints that version with --version.
set -euo pipefail
build="$1" version="$2" out="$3"
rm -rf "$out" && mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
rm -rf "$out/_CPack_Packages"
shopt -s nullglob
packages=("$out"/*.deb)
[[ ${#packages[@]} -eq 1 ]] || { echo "expected one package, found ${#packages[@]}"; cat "$out/cpack.log"; exit 1; }
package="${packages[0]}"
info="$(dpkg-deb --info "$package")"
echo "$info"
fail() { echo "FAIL: $*"; exit 1; }
[[ "$(dpkg-deb --field "$package" Package)" == lorivan ]] || fail "package name"
[[ "$(dpkg-deb --field "$package" Version)" == "$version" ]] || fail "version is not $version"
# Depends is the run-time part of scripts/packages.txt, and nothing of the build's.
depends="$(dpkg-deb --field "$package" Depends)"
expected="$(sed -n '/^# Run-time/,/^# End of run-time/{/^#/d;p}' "$(dirname "$0")/../../scripts/packages.txt" | paste -sd, | sed 's/,/, /g')"
[[ "$depends" == "$expected" ]] || fail "Depends: '$depends', expected '$expected'"
for needed in chromium libqt6widgets6 libcurl4 libsqlite3-0; do
  [[ ", $depends," == *", $needed,"* ]] || fail "Depends lacks $needed: $depends"
done
[[ "$depends" != *-dev* ]] || fail "a build package among the dependencies: $depends"
contents="$(dpkg-deb --contents "$package")"
for path in ./usr/lib/lorivan/Lorivan ./usr/lib/lorivan/LorivanStore ./usr/bin/lorivan \
            ./usr/share/applications/lorivan.desktop ./usr/share/icons/hicolor/scalable/apps/lorivan.svg; do
  grep -q " $path\( \|$\)" <<<"$contents" || fail "missing $path"
done
root="$out/root"
dpkg-deb -x "$package" "$root"
printed="$("$root/usr/bin/lorivan" --version)"
[[ "$printed" == "$version" ]] || fail "the installed client printed '$printed', not $version"
[[ -x "$root/usr/lib/lorivan/LorivanStore" ]] || fail "the store process is not executable"
grep -q '^Exec=lorivan$' "$root/usr/share/applications/lorivan.desktop" || fail "desktop entry"
rm -rf "$root"
echo "package $package: version $printed"
