#!/usr/bin/env bash
# Prepares Debian 12's own Python 3.11 for a 64-bit (arm64) or 32-bit
# (armhf) ARM board to run on this machine under qemu's user-mode
# emulation, and prints, as its last line, the path of an interpreter that
# runs it: a two-line wrapper that a build names in PYTHON3 and the tests
# run like any other interpreter.
#
#   bash tests/emulation/prepare_python.sh arm64     (or armhf)
#
# Debian's packages (python3.11, python3.11-dev, the runtime libraries they
# need, libstdc++6 and libatomic1 for what the module and the C++ tests
# link, libgtest-dev for the C++ tests) are fetched with
# apt-get download and unpacked with dpkg-deb -x into a sysroot; nothing is
# installed. It all goes into the cache folder of the project's other
# interpreters: $TIKKEL_PYTHONS, else tikkel-pythons in the user's cache
# folder ($XDG_CACHE_HOME, else ~/.cache), as debian12-<arch>/ (53
# packages, 27 to 30 MB to fetch, 110 to 150 MB unpacked, about 20 s). A
# second call finds it there and prints the path at once.
#
# Needs qemu-user-static (qemu-aarch64-static, qemu-arm-static) and, the
# first time, the foreign architecture in dpkg's list with its package
# lists fetched: run as root, it adds them itself (dpkg --add-architecture,
# apt-get update).
#
# The wrapper, <sysroot>/usr/bin/python3, runs
#   qemu-<cpu>-static -L <sysroot> -0 <wrapper> <sysroot>/usr/bin/python3.11
# with QEMU_LD_PREFIX=<sysroot> in the environment:
#   - -0 makes the wrapper the interpreter's sys.executable, so that
#     children started through it (subprocess, multiprocessing) are
#     emulated too, without a binfmt_misc handler on the machine;
#     QEMU_LD_PREFIX serves children that a binfmt_misc handler starts
#     instead (without it they fail with "Could not open
#     '/lib/ld-linux-aarch64.so.1'").
#   - Sitting in <sysroot>/usr/bin, the wrapper makes the interpreter find
#     its standard library under <sysroot>/usr by the interpreter's own
#     search from its executable: sys.prefix is <sysroot>/usr, and
#     sysconfig names the sysroot's headers and the ARM extension suffix,
#     which is what a build needs of it. Left to -L alone, the interpreter
#     would take /usr for its prefix and qemu would map each path into the
#     sysroot where the file exists there, else to this machine's own; the
#     32-bit emulation does not map the path of stat() calls at all (glibc
#     makes them as statx, which qemu passes through), so there this
#     machine's x86 /usr/lib/python3.11 shadowed the sysroot's and
#     `import _ctypes` failed with "No module named".
#   - PYTHONNOUSERSITE=1: this machine's ~/.local packages are not the
#     board's.
# The standard library is compiled once here (python -m compileall), as
# Debian's installation would, or every start would compile it again; the
# sysroot's dist-packages folders exist, empty.
set -euo pipefail

arch="${1:-}"
case "$arch" in
  arm64) qemu=qemu-aarch64-static machine=aarch64 triplet=aarch64-linux-gnu ;;
  armhf) qemu=qemu-arm-static machine=armv7l triplet=arm-linux-gnueabihf ;;
  *)
    echo "usage: $0 arm64|armhf" >&2
    exit 2 ;;
esac

cache="${TIKKEL_PYTHONS:-${XDG_CACHE_HOME:-$HOME/.cache}/tikkel-pythons}"
dir="$cache/debian12-$arch"
sysroot="$dir/sysroot"
wrapper="$sysroot/usr/bin/python3"
ready="$dir/ready"
# What the ready mark holds: a sysroot made by an earlier form of this
# script, with another, is made again.
form=2

say() { echo "prepare_python.sh ($arch): $*" >&2; }
is_ready() { [ "$(cat "$ready" 2>/dev/null)" = "$form" ] && [ -x "$wrapper" ]; }

if is_ready; then
  echo "$wrapper"
  exit 0
fi
# One preparation at a time (two CI runs, say); the second finds it made.
mkdir -p "$dir"
exec 9>"$dir/lock"
flock 9
if is_ready; then
  echo "$wrapper"
  exit 0
fi
rm -f "$ready"

if ! command -v "$qemu" >/dev/null; then
  say "$qemu is not installed: apt-get install qemu-user-static"
  exit 1
fi

# The foreign architecture's package lists.
# (read whole first: under pipefail, grep -q stopping at its first match
# could fail the pipe)
foreign="$(dpkg --print-foreign-architectures)"
if ! grep -qx "$arch" <<<"$foreign"; then
  if [ "$(id -u)" -ne 0 ]; then
    say "dpkg does not list $arch: as root, dpkg --add-architecture $arch &&" \
        "apt-get update (or run this script as root once)"
    exit 1
  fi
  say "adding $arch to dpkg's architectures"
  dpkg --add-architecture "$arch"
  apt-get update >&2
elif [ -z "$(apt-cache madison "python3.11:$arch" 2>/dev/null)" ]; then
  apt-get update >&2
fi

# The packages: what apt would install for python3.11-dev, libstdc++6,
# libatomic1 and libgtest-dev on an empty system of that architecture (a
# status file of its own that lists nothing, so that what this machine has
# installed does not count), each at the version apt chose.
rm -rf "$dir.tmp"
mkdir -p "$dir.tmp/debs"
: > "$dir.tmp/status"
apt-get -s -o "Dir::State::status=$dir.tmp/status" -o "APT::Architecture=$arch" \
    --no-install-recommends install python3.11 python3.11-dev libstdc++6 \
    libatomic1 libgtest-dev > "$dir.tmp/plan" 2>&1 || { cat "$dir.tmp/plan" >&2; exit 1; }
# Inst <name> (<version> <suites> [<arch>]) ...: <name>:<arch>=<version>
packages=()
while read -r package; do
  packages+=("$package")
done < <(sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*\[\([a-z0-9]*\)\]).*/\1:\3=\2/p' "$dir.tmp/plan")
[ ${#packages[@]} -gt 0 ] || { cat "$dir.tmp/plan" >&2; exit 1; }
say "fetching ${#packages[@]} packages"
# (apt-get download writes into the current folder; run as root, it warns
# that its sandbox user cannot write there, and fetches all the same)
(cd "$dir.tmp/debs" && apt-get download -q "${packages[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
fetched=$(ls "$dir.tmp/debs" | grep -c '\.deb$' || true)
if [ "$fetched" -ne ${#packages[@]} ]; then
  say "fetched $fetched of ${#packages[@]} packages"
  exit 1
fi

mkdir "$dir.tmp/sysroot"
for deb in "$dir.tmp/debs"/*.deb; do
  dpkg-deb -x "$deb" "$dir.tmp/sysroot"
done

# In place before the wrapper is written, which names its own path.
rm -rf "$sysroot"
mv "$dir.tmp/sysroot" "$sysroot"
rm -rf "$dir.tmp"

mkdir -p "$sysroot/usr/lib/python3/dist-packages" \
         "$sysroot/usr/local/lib/python3.11/dist-packages"

cat > "$wrapper" <<EOF
#!/bin/sh
# Debian 12's $arch Python 3.11 under qemu (tests/emulation/prepare_python.sh).
export QEMU_LD_PREFIX='$sysroot' PYTHONNOUSERSITE=1
exec $qemu -L '$sysroot' -0 "\$0" '$sysroot/usr/bin/python3.11' "\$@"
EOF
chmod +x "$wrapper"

got="$("$wrapper" -c 'import ctypes, platform, sys; print(platform.machine(), sys.prefix)')"
if [ "$got" != "$machine $sysroot/usr" ]; then
  say "the emulated interpreter says \"$got\", not \"$machine $sysroot/usr\""
  exit 1
fi
say "compiling the standard library"
"$wrapper" -m compileall -q -j 6 "$sysroot/usr/lib/python3.11" >&2 || {
  say "compileall failed"
  exit 1
}
# The sysroot's include folder for the multiarch headers (pyconfig.h).
[ -f "$sysroot/usr/include/$triplet/python3.11/pyconfig.h" ] || {
  say "no $triplet/python3.11/pyconfig.h in the sysroot"
  exit 1
}
echo "$form" > "$ready"
echo "$wrapper"
