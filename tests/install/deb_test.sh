#!/bin/sh
# deb_test.sh -- builds the Debian package from the build tree (cpack -G DEB)
# and checks it: it holds every file the install rules lay down, and, unpacked
# with dpkg-deb -x into a scratch root, the program, a C consumer built
# against the unpacked header, vqpak.pc and library, and the Python module
# work from there.
#
# Environment (set by CTest): CPACK, CMAKE, BUILD_DIR, WORK_DIR, CC, SOURCE_DIR,
# PYTHON (the interpreter the module is built for; empty when it is not).
set -eu

fail() {
  echo "deb_test: FAILED: $*" >&2
  exit 1
}

for tool in dpkg-deb dpkg-shlibdeps pkg-config; do
  command -v "$tool" >/dev/null 2>&1 ||
    fail "$tool is not installed; as root: apt-get install -y dpkg-dev pkg-config"
done

here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
(cd "$BUILD_DIR" && "$CPACK" -G DEB -B "$WORK_DIR/package") >"$WORK_DIR/cpack.log" 2>&1 ||
  { cat "$WORK_DIR/cpack.log" >&2; fail "cpack -G DEB"; }
set -- "$WORK_DIR"/package/vqpak_*.deb
[ -f "$1" ] || fail "cpack wrote no vqpak_*.deb"
deb=$1

# Every file and link an install to /usr lays down is in the package, so
# what a new install() rule adds comes in without naming it anywhere.
DESTDIR="$WORK_DIR/stage" "$CMAKE" --install "$BUILD_DIR" --prefix /usr >"$WORK_DIR/install.log" 2>&1 ||
  { cat "$WORK_DIR/install.log" >&2; fail "cmake --install"; }
(cd "$WORK_DIR/stage" && find . ! -type d | sort) >"$WORK_DIR/installed.txt"
dpkg-deb --fsys-tarfile "$deb" | tar tf - | grep -v '/$' | sed 's|^\([^.]\)|./\1|' | sort >"$WORK_DIR/packaged.txt"
missing=$(comm -23 "$WORK_DIR/installed.txt" "$WORK_DIR/packaged.txt")
[ -z "$missing" ] || fail "installed but not packaged: $missing"

root="$WORK_DIR/root"
dpkg-deb -x "$deb" "$root"
for f in usr/include/vqlib.h usr/lib/pkgconfig/vqpak.pc usr/lib/cmake/vqpak/vqpakConfig.cmake \
         usr/lib/libvqpak.a usr/share/man/man1/vqpak.1 usr/share/man/man1/vqpakrecover.1; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
for f in usr/bin/vqpak usr/bin/vqunpak usr/bin/vqcat usr/bin/vqpakrecover; do
  [ -x "$root/$f" ] || fail "the package lacks the program /$f"
done
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends does not name the C library"

# The program, through each of its names.
sample="$SOURCE_DIR/README.md"
"$root/usr/bin/vqpak" -c <"$sample" >"$WORK_DIR/sample.vqx" || fail "the unpacked vqpak compresses"
"$root/usr/bin/vqunpak" -c "$WORK_DIR/sample.vqx" | cmp -s - "$sample" || fail "vqunpak round trip"
"$root/usr/bin/vqcat" "$WORK_DIR/sample.vqx" | cmp -s - "$sample" || fail "vqcat round trip"

# A C consumer: header, flags and library all from the unpacked root.  The
# .pc names /usr, as installed; the sysroot maps it into the scratch root.
export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/lib/pkgconfig"
unset PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs vqpak) || fail "pkg-config does not find the unpacked vqpak.pc"
case "$flags" in *"$root/usr/"*) ;; *) fail "pkg-config gives '$flags', outside the unpacked root" ;; esac
# shellcheck disable=SC2086 # the flags are meant to split into words
"$CC" -std=c99 -Wall -Wextra -Werror "$here/consumer.c" -o "$WORK_DIR/consumer" $flags ||
  fail "building the C consumer against the unpacked package"
LD_LIBRARY_PATH="$root/usr/lib" ldd "$WORK_DIR/consumer" | grep -q "$root/usr/lib/libvqpak.so.1" ||
  fail "the consumer does not load the unpacked libvqpak.so.1"
LD_LIBRARY_PATH="$root/usr/lib" "$WORK_DIR/consumer" || fail "the C consumer"

# The Python module, for the interpreter it was built for.
if [ -n "${PYTHON:-}" ]; then
  site="$root/usr/lib/python3/dist-packages"
  [ -d "$site/vqpak" ] || fail "the module is not in /usr/lib/python3/dist-packages"
  "$PYTHON" -I -c '
import importlib.metadata, subprocess, sys
site, program, sample = sys.argv[1:]
sys.path.insert(0, site)
import vqpak
assert vqpak.__file__.startswith(site), vqpak.__file__
assert importlib.metadata.version("vqpak") == vqpak.__version__
data = open(sample, "rb").read()
packed = subprocess.run([program, "-c"], input=data, capture_output=True, check=True).stdout
assert vqpak.decompress(packed) == data, "module reads what the program wrote"
print("module OK:", vqpak.__file__)
' "$site" "$root/usr/bin/vqpak" "$sample" || fail "the unpacked Python module"
fi
echo "deb_test: OK ($deb)"
