#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks its control data (name, version,
# the Depends dpkg-shlibdeps found) and its contents, and that the files naming the prefix
# inside it name /usr.
#   deb_test.sh BUILD_DIR WITH_DESKTOP(ON|OFF)
set -euo pipefail
build=$1 desktop=$2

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
  ./usr/lib/systemd/user/vantrel-client.service ./usr/share/man/man1/vantrel.1
  ./usr/share/man/man1/vantrel-loopback-server.1
)
[ "$desktop" = ON ] && paths+=(./usr/bin/vantrel-desktop
  ./usr/share/applications/vantrel-desktop.desktop
  ./usr/share/icons/hicolor/scalable/apps/vantrel.svg)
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

if [ "$failures" -ne 0 ]; then
  echo "$info" >&2
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checked: $(basename "$deb")"
