#!/usr/bin/env bash
# The Debian package as a user gets it: its list of files, and its programs run from a scratch root
# where it was unpacked (dpkg -x), finding their data there.
#   deb_test.sh <build folder> <version> <library folder below /usr (Debian's multiarch folder)>
set -euo pipefail
build=$1
version=$2
libdir=$3
case $libdir in lib/*-linux-gnu) ;; *) echo "FAIL: the library folder $libdir is not Debian's multiarch folder" >&2; exit 1 ;; esac
deb=$build/qvt_${version}_amd64.deb
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "$deb was not built"

listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/qvt ./usr/bin/qvt-devsim ./usr/bin/qvt-pack ./usr/bin/qvt-results ./usr/bin/velquin-cli "./usr/$libdir/libvelquin.so.1" \
         ./usr/share/qvt/lang/english_en_gb.ini ./usr/share/qvt/lang/german_de_de.ini \
         ./usr/share/qvt/lang/userlang2applang.ini ./usr/share/qvt/help/index.html \
         ./usr/share/applications/qvt.desktop ./usr/share/icons/hicolor/scalable/apps/qvt.svg \
         ./usr/share/man/man1/qvt.1.gz ./usr/share/man/man1/qvt-devsim.1.gz ./usr/share/man/man1/qvt-pack.1.gz ./usr/share/man/man1/qvt-results.1.gz \
         ./usr/lib/udev/rules.d/70-qvt-dfu.rules ./usr/lib/udev/rules.d/60-velquin.rules; do
  grep -qxF "$f" <<<"$listing" || fail "$f is not in the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6widgets6 libqt6serialport6 libqt6sql6-sqlite libzip4 dfu-util; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done
# A user learns at install which group opens the serial ports, and the man page says it as well.
description=$(dpkg-deb -f "$deb" Description)
grep -q "sudo usermod -aG dialout \$USER" <<<"$description" || fail "the description does not name the group dialout: $description"

root=$(mktemp -d "${TMPDIR:-/tmp}/qvt-deb-root.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
zcat "$root/usr/share/man/man1/qvt.1.gz" | grep -q "usermod \\\\-aG dialout" || fail "the man page of qvt does not say how to join the group dialout"

out=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/qvt" --help) || fail "qvt --help failed"
grep -q "Exit codes of an unattended run" <<<"$out" || fail "qvt --help printed no usage"
grep -qxF "Language and help files: $root/usr/share/qvt" <<<"$out" || fail "qvt did not find its data: $(tail -1 <<<"$out")"

out=$("$root/usr/bin/qvt-devsim" --help) || fail "qvt-devsim --help failed"
grep -q "Plays a device on a serial line" <<<"$out" || fail "qvt-devsim --help printed no usage"
"$root/usr/bin/qvt-devsim" --list-models | grep -q gateway || fail "qvt-devsim lists no gateway model"

"$root/usr/bin/qvt-pack" --help | grep -q "qvt-pack verify" || fail "qvt-pack --help printed no usage"
"$root/usr/bin/qvt-results" --help | grep -q "qvt-results .*yield" || fail "qvt-results --help printed no usage"
# velquin-cli needs libvelquin from the same package.
LD_LIBRARY_PATH=$root/usr/$libdir "$root/usr/bin/velquin-cli" --help >/dev/null 2>&1 || fail "velquin-cli does not start"
echo "package ok: $deb"
