#!/usr/bin/env bash
# The Debian package end to end: scripts/package builds it (a Release tree in build-release/, which
# scripts/test has usually built already), lintian finds no error in it, dpkg installs it, the
# installed program passes its MP3 check and opens its window under Xvfb, where its page's invoke
# call answers `info`; then the package is removed. Needs root (dpkg -i); exits 77 (skipped) otherwise.
#
#   package_test.sh INFO_PROBE_SO
set -uo pipefail
probe=$1
src=${QV_SOURCE_DIR:?}
version=${QV_VERSION:?}
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg -i needs root"; exit 77; }

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
tmp=$(mktemp -d /tmp/qv-package-XXXXXX)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    dpkg -r quorvine-app >"$tmp/remove.log" 2>&1 || { echo "FAIL dpkg -r"; cat "$tmp/remove.log"; }
    [ ! -e /usr/bin/quorvine ] || echo "FAIL /usr/bin/quorvine is still there after dpkg -r"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== scripts/package"
deb=$("$src/scripts/package" 2>&1 | tee "$tmp/package.log" | tail -n 1)
if [ ! -f "$deb" ]; then
  cat "$tmp/package.log"
  echo "FAIL no package made"
  exit 1
fi
case "$deb" in /*) ;; *) deb="$src/$deb" ;; esac
echo "package: $deb"
check "file name quorvine-app_${version}_amd64.deb" test "$(basename "$deb")" = "quorvine-app_${version}_amd64.deb"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1
lintian_rc=$?
cat "$tmp/lintian.log"
check "lintian reports no error" test "$lintian_rc" -eq 0

echo "== contents and control fields"
contents=$(dpkg-deb -c "$deb")
for f in /usr/bin/quorvine /usr/share/applications/quorvine.desktop /usr/share/metainfo/audio.quorvine.metainfo.xml \
  /usr/share/icons/hicolor/16x16/apps/quorvine.png /usr/share/icons/hicolor/256x256/apps/quorvine.png \
  /usr/share/doc/quorvine-app/copyright; do
  check "holds $f" grep -q " \.$f\$" <<<"$contents"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for d in libmp3lame0 libpulse0 libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libssl3 'libicu[0-9]'; do
  check "Depends names $d" grep -Eq "(^|, )$d" <<<"$depends"
done
check "package version $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"

# The system has one package database and one /usr/bin/quorvine: a second checkout testing on the same
# machine waits here for its turn instead of installing over this one.
exec 9>/run/lock/quorvine-package-test.lock
flock -w 1800 9 || { echo "FAIL another package test held the install lock for 30 minutes"; exit 1; }
echo "== dpkg -i"
if ! dpkg -i "$deb" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "FAIL dpkg -i"
  installed=1
  exit 1
fi
installed=1
size=$(stat -c %s /usr/bin/quorvine)
echo "installed /usr/bin/quorvine: $size bytes"
check "installed binary under 10 MB" test "$size" -lt $((10 * 1024 * 1024))
check "installed binary has no symbol table" bash -c "! readelf -S /usr/bin/quorvine | grep -q '\.symtab'"
check "desktop entry valid" bash -c "! command -v desktop-file-validate >/dev/null || desktop-file-validate /usr/share/applications/quorvine.desktop"

echo "== quorvine --check-mp3"
mp3=$(timeout 30 /usr/bin/quorvine --check-mp3 2>&1)
echo "$mp3"
check "the MP3 encoder is found" grep -q '^MP3 encoder OK: LAME ' <<<"$mp3"

echo "== the installed program's window under Xvfb"
# Its own network namespace (loopback only, down): the program's start-up traffic (the update
# check) never leaves the machine. No sound server: the device lists are simply empty.
out=$tmp/window.out
HOME=$tmp XDG_DATA_HOME=$tmp/data PULSE_SERVER=unix:$tmp/no-pulse NO_AT_BRIDGE=1 LD_PRELOAD=$probe \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" unshare -n /usr/bin/quorvine >"$out" 2>"$tmp/window.err" &
runner=$!
line=""
for _ in $(seq 1 900); do  # up to 90 s for WebKit to start on a loaded machine
  line=$(grep -m1 '^probe: ' "$out")
  [ -n "$line" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
echo "${line:-no answer from the window}"
check "the window answers info" grep -q '^probe: info ' <<<"$line"
check "info reports version $version" grep -q "\"version\":\"$version\"" <<<"$line"
check "info reports the install kind \"package\"" grep -q '"install_kind":"package"' <<<"$line"
check "the page shows \"quorvine $version\"" grep -q "\"footer\":\"quorvine $version\"" <<<"$line"
# Closing: SIGTERM to the program (as a window manager's close would end it), then xvfb-run ends.
# xvfb-run starts the command as its own child; unshare runs quorvine in its place.
app=$(pgrep -P "$runner" -x quorvine || true)
[ -n "$app" ] && kill -TERM "$app"
for _ in $(seq 1 200); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$runner" 2>/dev/null; then
  echo "FAIL the program did not end within 20 s of SIGTERM"
  failures=$((failures + 1))
  pkill -KILL -P "$runner"
  kill -KILL "$runner"
fi
wait "$runner"
rc=$?
check "the program ended cleanly (status $rc)" test "$rc" -eq 0
[ "$failures" -eq 0 ] || { echo "-- window stderr"; cat "$tmp/window.err"; }

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
