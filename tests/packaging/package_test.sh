#!/bin/sh
# Makes the Debian package of a build (installed under /usr, as the preset `package` has it) and
# checks it: the files it must hold, the units naming the installed program, and lintian with
# no error. Usage: package_test.sh CPACK BUILD_DIR WORK_DIR
set -eu
cpack=$1
build=$2
work=$3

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

echo "lintian $(lintian --version | cut -d' ' -f2) on $(basename "$deb"):"
lintian --fail-on error --tag-display-limit 0 "$deb" || status=1
exit $status
