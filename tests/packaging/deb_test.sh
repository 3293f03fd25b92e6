#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks its control data (name, version,
# the Depends dpkg-shlibdeps found), its contents, that the files naming the prefix inside it
# name /usr, the documents Debian asks for (compressed man pages and changelog, a copyright file
# in the machine-readable format, an ldconfig trigger) and that lintian finds no error in it.
#   deb_test.sh BUILD_DIR WITH_DESKTOP(ON|OFF)
set -euo pipefail
build=$1 desktop=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" > "$work/cpack.log" ||
  { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single .deb" >&2; exit 1; }
deb=${debs[0]}
expected_name="vantrel_0.5.0~rc.3_$(dpkg --print-architecture).deb"
[ "$(basename "$deb")" = "$expected_name" ] || fail "file name $(basename "$deb")"

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vantrel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "0.5.0~rc.3" ] || fail "Version: $(field Version)"
depends=$(field Depends)
libs=(libc6 libstdc++6 libssl3 libre2-9)
[ "$desktop" = ON ] && libs+=(libqt6widgets6 libqt6core6)
for lib in "${libs[@]}"; do
  [[ ", $depends," == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
done
# Boost.JSON, Boost.URL and fmt are compiled into the programs and the library.
for lib in libboost-json1.81.0 libboost-url1.81.0 libfmt9; do
  [[ ", $depends," != *", $lib "* ]] || fail "Depends names $lib: $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
paths=(
  ./usr/bin/vantrel ./usr/bin/vantrel-loopback-server
  ./usr/lib/libvantrel.so.0 ./usr/lib/libvantrel.so.0.5.0 ./usr/lib/libvantrel.so
  ./usr/include/vantrel/control_api.h ./usr/lib/pkgconfig/vantrel.pc
  ./usr/lib/systemd/user/vantrel-client.service ./usr/share/man/man1/vantrel.1.gz
  ./usr/share/man/man1/vantrel-loopback-server.1.gz ./usr/share/doc/vantrel/copyright
  ./usr/share/doc/vantrel/changelog.gz
)
pages=(vantrel vantrel-loopback-server)
[ "$desktop" = ON ] && paths+=(./usr/bin/vantrel-desktop ./usr/share/man/man1/vantrel-desktop.1.gz
  ./usr/share/applications/vantrel-desktop.desktop
  ./usr/share/icons/hicolor/scalable/apps/vantrel.svg) && pages+=(vantrel-desktop)
for p in "${paths[@]}"; do
  grep -qxF "$p" <<< "$contents" || fail "not in the package: $p"
done
if grep -q '/tests\?/\|_test$\|bench' <<< "$contents"; then
  fail "test or benchmark files in the package: $(grep '/tests\?/\|_test$\|bench' <<< "$contents")"
fi

dpkg-deb -x "$deb" "$work/root"
grep -qx 'prefix=/usr' "$work/root/usr/lib/pkgconfig/vantrel.pc" || fail ".pc prefix is not /usr"
grep -q '^ExecStart=/usr/bin/vantrel client ' "$work/root/usr/lib/systemd/user/vantrel-client.service" ||
  fail "unit does not start /usr/bin/vantrel"

# Compressed at the best level, with no file name or time stamp in the header (file(1) names
# them when they are there), holding the page as written.
for page in "${pages[@]}"; do
  gz=$work/root/usr/share/man/man1/$page.1.gz
  what=$(file -b "$gz")
  [[ $what == *"max compression"* && $what != *"was \""* && $what != *"last modified"* ]] ||
    fail "$page.1.gz: $what"
  cmp -s <(gzip -dc "$gz") "$source_dir/packaging/$page.1" ||
    fail "$page.1.gz is not packaging/$page.1"
done
what=$(file -b "$work/root/usr/share/doc/vantrel/changelog.gz")
[[ $what == *"max compression"* && $what != *"last modified"* ]] || fail "changelog.gz: $what"
first=$(gzip -dc "$work/root/usr/share/doc/vantrel/changelog.gz" | sed -n 1p)
[ "$first" = "vantrel ($(field Version)) unstable; urgency=medium" ] ||
  fail "changelog begins with: $first"
[ "$(sed -n 1p "$work/root/usr/share/doc/vantrel/copyright")" = \
  'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
  fail "copyright is not in the machine-readable format"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" 2>/dev/null ||
  fail "no ldconfig trigger for libvantrel"

# Warnings stay (see packaging/CMakeLists.txt); errors fail.
lintian --no-tag-display-limit "$deb" > "$work/lintian.log" 2>&1 || true
if grep -q '^E: ' "$work/lintian.log"; then
  fail "lintian errors: $(grep '^E: ' "$work/lintian.log")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$info" >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checked: $(basename "$deb")"
