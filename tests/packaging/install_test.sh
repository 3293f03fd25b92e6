#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, stripped, and checks what a user gets: every
# file in its place, small stripped programs and library, pkg-config pointing into that prefix
# and naming the licence, a C program built with pkg-config alone, programs that find the
# installed library, a versioned soname, and unit, man pages and launcher that name what was
# installed.
#   install_test.sh BUILD_DIR C_COMPILER WITH_DESKTOP(ON|OFF) [EXTRA_CFLAGS]
# With VANTREL_INSTALL_ROUTE=script it installs as the README says, with scripts/install.sh,
# after taking from the build tree what a build of only the two programs (scripts/run.sh's)
# lacks: the shared library, the desktop program and the compressed man pages. EXTRA_CFLAGS
# given means a sanitized build, whose programs are larger than any a user installs: the size
# limit is not checked there.
set -euo pipefail
build=$1 cc=$2 desktop=$3 extra_cflags=${4:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"; }

if [ "${VANTREL_INSTALL_ROUTE:-}" = script ]; then
  rm -f "$build"/src/capi/libvantrel.so* "$build/desktop/vantrel-desktop" "$build"/packaging/*.1.gz
  "$source_dir/scripts/install.sh" --build "$build" --prefix "$prefix" > "$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "FAIL: scripts/install.sh" >&2; exit 1; }
else
  cmake --install "$build" --prefix "$prefix" --strip > "$work/install.log"
fi

files=(
  bin/vantrel bin/vantrel-loopback-server
  lib/libvantrel.so lib/libvantrel.so.0 lib/libvantrel.so.0.5.0
  include/vantrel/control_api.h lib/pkgconfig/vantrel.pc
  lib/systemd/user/vantrel-client.service share/doc/vantrel/client.env.example
  share/doc/vantrel/copyright share/doc/vantrel/changelog.gz
  share/man/man1/vantrel.1.gz share/man/man1/vantrel-loopback-server.1.gz
  share/doc/vantrel/client.json.example
)
pages=(vantrel vantrel-loopback-server)
programs=(vantrel vantrel-loopback-server)
if [ "$desktop" = ON ]; then
  files+=(bin/vantrel-desktop share/applications/vantrel-desktop.desktop
          share/icons/hicolor/scalable/apps/vantrel.svg share/man/man1/vantrel-desktop.1.gz)
  files+=(share/doc/vantrel-desktop/copyright share/doc/vantrel-desktop/changelog.gz)
  programs+=(vantrel-desktop)
  pages+=(vantrel-desktop)
fi
for f in "${files[@]}"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

# Stripped: no symbol table and no debug information left in what was installed (the build
# tree keeps them). The command stays small.
for f in "${programs[@]/#/bin/}" lib/libvantrel.so.0.5.0; do
  sections=$(readelf -S --wide "$prefix/$f" |
             { grep -o ' \.\(symtab\|debug_[a-z_]*\)' || true; } | xargs)
  expect_eq "symbol and debug sections of $f" "$sections" ""
done
size=$(stat -c %s "$prefix/bin/vantrel")
limit=$((20 * 1024 * 1024))
if [ -z "$extra_cflags" ] && [ "$size" -ge "$limit" ]; then
  fail "bin/vantrel is $size bytes, the limit is $limit"
fi
echo "installed: bin/vantrel $size bytes, $(du -sb "$prefix" | cut -f1) bytes in all"

grep -qx 'License: MIT' "$prefix/lib/pkgconfig/vantrel.pc" ||
  fail "vantrel.pc does not name the licence"

# pkg-config sees only this prefix.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
expect_eq "pkg-config --cflags" "$(pkg-config --cflags vantrel | xargs)" "-I$prefix/include"
expect_eq "pkg-config --libs" "$(pkg-config --libs vantrel | xargs)" "-L$prefix/lib -lvantrel"

# A C program against the installed header and library, with const texts.
cat > "$work/use_api.c" <<'C'
#include <vantrel/control_api.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(void) {
  const uintptr_t h = NewClientHandles();
  char* text = StartClientWrapper(h, "127.0.0.1:0", "", "127.0.0.1:0", 0, 0, 0, 0, 0, "", "", "");
  int ok = h != 0 && text != NULL && strcmp(text, "empty remote address") == 0;
  printf("%s\n", text ? text : "(null)");
  free(text);
  text = StartClientWithConfig(h, "{\"addr\": 1080}");
  ok = ok && text != NULL && strcmp(text, "config: \"addr\": expected text host:port, got 1080") == 0;
  printf("%s\n", text ? text : "(null)");
  free(text);
  free(StopClientWrapper(h));
  return ok ? 0 : 1;
}
C
# shellcheck disable=SC2046 # the flags are words
# shellcheck disable=SC2086 # so are the extra flags
if "$cc" -std=c11 -Wall -Wextra -Werror $extra_cflags "$work/use_api.c" -o "$work/use_api" \
     $(pkg-config --cflags --libs vantrel) 2> "$work/cc.log"; then
  out=$(LD_LIBRARY_PATH=$prefix/lib "$work/use_api" < /dev/null) || fail "C program: $out"
  expect_eq "C program output" "$out" "empty remote address
config: \"addr\": expected text host:port, got 1080"
else
  fail "C program does not compile: $(cat "$work/cc.log")"
fi

expect_eq "vantrel version" "$("$prefix/bin/vantrel" version)" "0.5.0-rc.3"

soname=$(readelf -d "$prefix/lib/libvantrel.so.0.5.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
expect_eq "soname" "$soname" "libvantrel.so.0"
expect_eq "development link" "$(readlink -f "$prefix/lib/libvantrel.so")" \
  "$(readlink -f "$prefix/lib/libvantrel.so.0.5.0")"

for p in "${programs[@]}"; do
  runpath=$(readelf -d "$prefix/bin/$p" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  expect_eq "runpath of $p" "$runpath" '$ORIGIN/../lib'
done
if [ "$desktop" = ON ]; then
  found=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/vantrel-desktop" |
          sed -n 's/.*libvantrel\.so\.0 => \([^ ]*\).*/\1/p')
  expect_eq "libvantrel of vantrel-desktop" "$(readlink -f "$found")" \
    "$(readlink -f "$prefix/lib/libvantrel.so.0")"
  launcher=$prefix/share/applications/vantrel-desktop.desktop
  grep -qx 'Exec=vantrel-desktop' "$launcher" || fail "launcher does not run vantrel-desktop"
  grep -qx 'Icon=vantrel' "$launcher" || fail "launcher does not use the vantrel icon"
fi

unit=$prefix/lib/systemd/user/vantrel-client.service
grep -qx "ExecStart=$prefix/bin/vantrel client -config %E/vantrel/client.json \$VANTREL_CLIENT_FLAGS" "$unit" ||
  fail "unit does not start the installed program on its config file: $(grep ExecStart "$unit")"
grep -qx 'EnvironmentFile=-%E/vantrel/client.env' "$unit" ||
  fail "unit does not read the optional ~/.config/vantrel/client.env"
if ! systemd-analyze verify --man=no "$unit" > "$work/unit.log" 2>&1; then
  fail "systemd-analyze verify: $(cat "$work/unit.log")"
fi

for page in "${pages[@]}"; do
  installed=$prefix/share/man/man1/$page.1.gz
  warnings=$(MANWIDTH=80 man --warnings -l "$installed" 2>&1 > /dev/null)
  expect_eq "man page $page warnings" "$warnings" ""
  cmp -s <(gzip -dc "$installed") "$source_dir/packaging/$page.1" ||
    fail "man page $page is not packaging/$page.1"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed tree checked"
