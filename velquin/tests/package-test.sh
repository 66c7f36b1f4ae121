#!/usr/bin/env bash
# Installs libvelquin into a temporary prefix and builds the README's first program against it
# twice, through pkg-config and through the CMake package, then runs it against the simulated
# master.
set -euo pipefail
build=$1 source=$2 devsim=$3 buildtype=${4:-}
# A library built with the sanitizers needs their run-time first in the program that loads it, as
# any user's program built the same way has.
sanitize=
if [ "$buildtype" = Sanitize ]; then
  sanitize="-fsanitize=address,undefined"
fi
work=$(mktemp -d)
sim_pid=
cleanup() { if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The library comes with the qvt package, headers, pkg-config and CMake files with the dev package.
for component in qvt dev; do
  cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
libdir=$(find "$work/prefix" -name 'libvelquin.so.1' -printf '%h\n' | head -1)
test -L "$libdir/libvelquin.so.1"
test -f "$work/prefix/include/velquin/HostFunctions.h"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++20 -fPIC $sanitize -o "$work/first-pc" "$source/velquin/examples/first/first.cpp" $(pkg-config --cflags --libs velquin)

# Ends the test when a file needs a GUI library. (A check written as "! ldd ... | grep -q ..."
# would never end a "set -e" script, and grep -q can leave ldd with SIGPIPE under pipefail.)
no_gui() {
  local deps found
  deps=$(LD_LIBRARY_PATH="$libdir" ldd "$1")
  found=$(grep -o 'libQt6Widgets[^ ]*\|libQt6Gui[^ ]*\|libvelquin-widgets[^ ]*' <<<"$deps" || true)
  if [ -n "$found" ]; then
    echo "package test: $1 needs $(tr '\n' ' ' <<<"$found")" >&2
    exit 1
  fi
}

# The core library and a console program built on it load no Qt Widgets.
requires=$(pkg-config --print-requires velquin)
case "$requires" in *Qt6Widgets* | *Qt6Gui*)
  echo "package test: velquin.pc requires $requires" >&2
  exit 1
  ;;
esac
no_gui "$work/first-pc"
no_gui "$libdir/libvelquin.so.1"
test -f "$libdir/libvelquin-widgets.so.1"

cmake -S "$source/velquin/examples/first" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build "$work/cmake" >/dev/null

# Run both against the simulated master.
mkfifo "$work/in"
"$devsim" --model asi-master --no-pace <"$work/in" >"$work/sim.out" 2>/dev/null &
sim_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=$(head -1 "$work/sim.out")
LD_LIBRARY_PATH="$libdir" "$work/first-pc" "$port" | grep -q 'slave 5: inputs 5'
LD_LIBRARY_PATH="$libdir" "$work/cmake/first" "$port" | grep -q 'slave 5: inputs 5'
no_gui "$work/cmake/first"
# The installed tools find the library without help.
"$work/prefix/bin/velquin-cli" --port "$port" read 3 5 1 | grep -q '^55$'
# The console tool links no GUI library; "update --gui" opens the widgets library beside the core.
no_gui "$work/prefix/bin/velquin-cli"
# "update --gui" opens the widgets library beside the installed core and shows the dialog
# (offscreen, there being no display here).
{
  printf 'velquin\r\npackage\r\ntest\r\n'
  printf '%0400d\r\n' 0
} >"$work/fw.fdat"
env -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen \
  "$work/prefix/bin/velquin-cli" --port "$port" update "$work/fw.fdat" --gui >"$work/update.out"
grep -q 'Firmware update finished successfully.' "$work/update.out"
echo quit >&3
exec 3>&-
echo "package test: both builds ran against the simulated master"
