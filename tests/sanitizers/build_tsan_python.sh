#!/bin/bash
# Builds, once, a free-threaded CPython 3.13.15 instrumented with ThreadSanitizer, and prints the
# interpreter's path. The module's races without the interpreter lock show only where the
# interpreter's own locking is visible to ThreadSanitizer too: an uninstrumented interpreter makes
# every hand-over of an object between threads look like a race.
#   build_tsan_python.sh    prints .../3.13.15t-tsan/bin/python3.13t (building it first if needed)
# Takes the same source tarball as the shared build.sh (TIKKEL_CPYTHON_TARBALL to name
# another) and installs beside its builds, in $TIKKEL_PYTHONS (default: tikkel-pythons in the
# user's cache folder)/3.13.15t-tsan; a second call finds it there and prints the path at once.
# Build output goes to a log beside the install; the last line printed is the interpreter.
#
# The interpreter needs no preloaded runtime: it links libtsan itself, and a module built with
# -fsanitize=thread uses that same runtime. Reports of its own while it builds (it runs itself to
# freeze its modules and to compile the standard library) do not fail the build.
set -euo pipefail
version=3.13.15
# The source beside build.sh, in the shared/pythons/ folder beside the checkout (where that
# folder stands, as in this project's CI).
here=$(cd "$(dirname "$0")/../.." && pwd)
tarball=${TIKKEL_CPYTHON_TARBALL:-$here/../shared/pythons/python3.13_$version.orig.tar.xz}
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
prefix=${TIKKEL_PYTHONS:-${XDG_CACHE_HOME:-$home/.cache}/tikkel-pythons}/${version}t-tsan
python=$prefix/bin/python3.13t
runs() { TSAN_OPTIONS=report_bugs=0 "$python" -c 'import sys; sys.exit(sys._is_gil_enabled())' 2>/dev/null; }
if [[ -x $python ]] && runs; then echo "$python"; exit 0; fi
[[ -f $tarball ]] || { echo "no $tarball" >&2; exit 1; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix"
log=$prefix.build.log
echo "building CPython ${version}t with ThreadSanitizer into $prefix (log: $log)" >&2
tar -xJf "$tarball" -C "$work"
started=$SECONDS
(cd "$work/Python-$version" &&
  ./configure --prefix="$prefix" --disable-gil --with-thread-sanitizer --without-ensurepip \
    --disable-test-modules &&
  TSAN_OPTIONS=exitcode=0:report_bugs=0 make -j"$(nproc)" &&
  TSAN_OPTIONS=exitcode=0:report_bugs=0 make install) >"$log" 2>&1 ||
  { echo "build failed: $(tail -n 3 "$log")" >&2; exit 1; }
echo "built in $((SECONDS - started)) s" >>"$log"
runs || { echo "built, but $python does not run free-threaded" >&2; exit 1; }
echo "$python"
