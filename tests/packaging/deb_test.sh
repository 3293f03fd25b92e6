#!/usr/bin/env bash
# Builds the Debian packages from the build tree and checks them: `vantrel` (the command, the
# library and its development files, the loopback server, the unit, the man pages) with no Qt
# in its Depends, and, with the desktop, `vantrel-desktop` (the window, its launcher, icon and
# man page) depending on this very `vantrel`. For each: its control data (name, version, the
# Depends dpkg-shlibdeps found), its contents, no file in both, that the files naming the
# prefix name /usr, the documents Debian asks for (compressed man pages and changelog, a
# copyright file in the machine-readable format stating the MIT licence, an ldconfig trigger
# for the library) and that lintian finds no error in it.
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
version=0.5.0~rc.3
arch=$(dpkg --print-architecture)
packages=(vantrel)
[ "$desktop" = ON ] && packages+=(vantrel-desktop)
expected=$(for p in "${packages[@]}"; do echo "${p}_${version}_${arch}.deb"; done | LC_ALL=C sort)
found=$(cd "$work" && find . -maxdepth 1 -name '*.deb' -printf '%f\n' | LC_ALL=C sort)
[ "$found" = "$expected" ] ||
  { echo "FAIL: packages built: '$found', expected '$expected'" >&2; exit 1; }

# What each package must hold, and its man pages.
declare -A paths pages
paths[vantrel]="./usr/bin/vantrel ./usr/bin/vantrel-loopback-server
  ./usr/lib/libvantrel.so.0 ./usr/lib/libvantrel.so.0.5.0 ./usr/lib/libvantrel.so
  ./usr/include/vantrel/control_api.h ./usr/lib/pkgconfig/vantrel.pc
  ./usr/lib/systemd/user/vantrel-client.service ./usr/share/man/man1/vantrel.1.gz
  ./usr/share/man/man1/vantrel-loopback-server.1.gz ./usr/share/doc/vantrel/copyright
  ./usr/share/doc/vantrel/changelog.gz ./usr/share/doc/vantrel/client.json.example"
pages[vantrel]="vantrel vantrel-loopback-server"
paths[vantrel-desktop]="./usr/bin/vantrel-desktop ./usr/share/man/man1/vantrel-desktop.1.gz
  ./usr/share/applications/vantrel-desktop.desktop
  ./usr/share/icons/hicolor/scalable/apps/vantrel.svg
  ./usr/share/doc/vantrel-desktop/copyright ./usr/share/doc/vantrel-desktop/changelog.gz"
pages[vantrel-desktop]="vantrel-desktop"
# Libraries each one's Depends must and must not name. Boost.JSON, Boost.URL and fmt are
# compiled into the programs and the library.
declare -A wanted unwanted
wanted[vantrel]="libc6 libstdc++6 libssl3 libre2-9"
unwanted[vantrel]="libboost-json1.81.0 libboost-url1.81.0 libfmt9 libqt6core6 libqt6gui6
  libqt6widgets6 libqt6keychain1"
wanted[vantrel-desktop]="vantrel libqt6widgets6 libqt6core6"
unwanted[vantrel-desktop]="libboost-json1.81.0 libfmt9"

# One package: $1 its name.
check_package() {
  local name=$1 deb=$work/${1}_${version}_${arch}.deb root=$work/root-$1
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = "$name" ] || fail "$name: Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$name: Version: $(field Version)"
  local depends lib
  depends=$(field Depends)
  for lib in ${wanted[$name]}; do
    [[ ", $depends," == *", $lib "* ]] || fail "$name: Depends lacks $lib: $depends"
  done
  for lib in ${unwanted[$name]}; do
    [[ ", $depends," != *", $lib "* ]] || fail "$name: Depends names $lib: $depends"
  done
  if [ "$name" = vantrel-desktop ]; then
    [[ ", $depends," == *", vantrel (= $version),"* ]] ||
      fail "$name: does not depend on vantrel of its own version: $depends"
  fi

  local contents p
  contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$work/files-$name"
  for p in ${paths[$name]}; do
    grep -qxF "$p" <<< "$contents" || fail "$name: not in the package: $p"
  done
  if grep -q '/tests\?/\|_test$\|bench' <<< "$contents"; then
    fail "$name: test or benchmark files: $(grep '/tests\?/\|_test$\|bench' <<< "$contents")"
  fi

  dpkg-deb -x "$deb" "$root"
  # Compressed at the best level, with no file name or time stamp in the header (file(1) names
  # them when they are there), holding the page as written.
  local page gz what
  for page in ${pages[$name]}; do
    gz=$root/usr/share/man/man1/$page.1.gz
    what=$(file -b "$gz")
    [[ $what == *"max compression"* && $what != *"was \""* && $what != *"last modified"* ]] ||
      fail "$name: $page.1.gz: $what"
    cmp -s <(gzip -dc "$gz") "$source_dir/packaging/$page.1" ||
      fail "$name: $page.1.gz is not packaging/$page.1"
  done
  local doc=$root/usr/share/doc/$name first
  what=$(file -b "$doc/changelog.gz")
  [[ $what == *"max compression"* && $what != *"last modified"* ]] ||
    fail "$name: changelog.gz: $what"
  first=$(gzip -dc "$doc/changelog.gz" | sed -n 1p)
  [ "$first" = "vantrel ($version) unstable; urgency=medium" ] ||
    fail "$name: changelog begins with: $first"
  [ "$(sed -n 1p "$doc/copyright")" = \
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
    fail "$name: copyright is not in the machine-readable format"
  # The files stanza names the licence, and a stanza of its own holds the text.
  { grep -qx 'License: MIT' "$doc/copyright" &&
    grep -q '^ Permission is hereby granted' "$doc/copyright"; } ||
    fail "$name: copyright does not state the MIT licence"

  mkdir "$work/control-$name"
  dpkg-deb -e "$deb" "$work/control-$name"
  if [ "$name" = vantrel ]; then
    grep -qx 'prefix=/usr' "$root/usr/lib/pkgconfig/vantrel.pc" || fail ".pc prefix is not /usr"
    grep -q '^ExecStart=/usr/bin/vantrel client ' \
      "$root/usr/lib/systemd/user/vantrel-client.service" || fail "unit does not start /usr/bin/vantrel"
    grep -qx 'activate-noawait ldconfig' "$work/control-$name/triggers" 2>/dev/null ||
      fail "no ldconfig trigger for libvantrel"
  fi

  # Warnings stay (see packaging/CMakeLists.txt); errors fail.
  lintian --tag-display-limit 0 "$deb" > "$work/lintian-$name.log" 2>&1 || true
  if grep -q '^E: ' "$work/lintian-$name.log"; then
    fail "$name: lintian errors: $(grep '^E: ' "$work/lintian-$name.log")"
  fi
}

for p in "${packages[@]}"; do check_package "$p"; done
# Two packages that both hold a file cannot be installed together.
if [ "$desktop" = ON ]; then
  both=$(comm -12 "$work/files-vantrel" "$work/files-vantrel-desktop")
  [ -z "$both" ] || fail "files in both packages: $both"
fi

if [ "$failures" -ne 0 ]; then
  for p in "${packages[@]}"; do dpkg-deb --info "$work/${p}_${version}_${arch}.deb" >&2; done
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages checked: $(echo "$found" | xargs)"
