#!/bin/sh
# Makes the Debian package of a build (installed under /usr, as the preset `package` has it) and
# checks it: the files it must hold, the units naming the installed program, the program's
# hardening when the build is hardened (HARDENED=1), and lintian with no error.
# Usage: package_test.sh CPACK BUILD_DIR WORK_DIR HARDENED
set -eu
cpack=$1
build=$2
work=$3
hardened=$4

rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" \
    -D CPACK_PACKAGING_INSTALL_PREFIX=/usr >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
fi
deb=$(ls "$work"/*.deb)
dpkg-deb -x "$deb" "$work/root"

status=0
for file in usr/bin/bitmex-keepalive \
    usr/lib/systemd/system/bitmex-keepalive.service \
    usr/lib/systemd/system/bitmex-keepalive@.service \
    usr/share/man/man1/bitmex-keepalive.1.gz \
    usr/share/doc/bitmex-keepalive/copyright \
    usr/share/doc/bitmex-keepalive/changelog.gz; do
    [ -f "$work/root/$file" ] || { echo "missing: /$file"; status=1; }
done
for unit in bitmex-keepalive.service bitmex-keepalive@.service; do
    grep -qx 'ExecStart=/usr/bin/bitmex-keepalive' "$work/root/usr/lib/systemd/system/$unit" ||
        { echo "$unit does not start /usr/bin/bitmex-keepalive"; status=1; }
done
# The manual page is the program's --help: every setting is in it.
for setting in BITMEX_API_KEY BITMEX_CONNECTION_LEDGER BITMEX_METRICS_ADDRESS NO_COLOR; do
    gzip -dc "$work/root/usr/share/man/man1/bitmex-keepalive.1.gz" | grep -q "$setting" ||
        { echo "the manual page does not mention $setting"; status=1; }
done

# What the hardening flags leave in the program: a read-only GOT resolved at start, a
# position-independent executable, stack canaries and glibc's checked functions.
program=$work/root/usr/bin/bitmex-keepalive
if [ "$hardened" = 1 ]; then
    readelf -d "$program" | grep -q 'BIND_NOW' || { echo "the program is not bound now"; status=1; }
    readelf -lW "$program" | grep -q 'GNU_RELRO' || { echo "the program has no RELRO"; status=1; }
    readelf -hW "$program" | grep -q 'Type: *DYN' ||
        { echo "the program is not position-independent"; status=1; }
    readelf --dyn-syms -W "$program" | grep -q ' __stack_chk_fail' ||
        { echo "the program has no stack protector"; status=1; }
    readelf --dyn-syms -W "$program" | grep -Eq ' __[a-z0-9_]+_chk(@| |$)' ||
        { echo "the program calls no fortified function"; status=1; }
fi

echo "lintian $(lintian --version | cut -d' ' -f2) on $(basename "$deb"):"
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
    status=1
cat "$work/lintian.log"
if [ "$hardened" = 1 ] && grep -q 'hardening-no-' "$work/lintian.log"; then
    echo "lintian finds hardening missing"
    status=1
fi
exit $status
