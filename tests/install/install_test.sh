#!/bin/sh
# install_test.sh -- checks libvqpak as an installed package.
#
#   install_test.sh tree       install the build tree into $WORK_DIR/prefix
#                              and check the layout (files, symlinks, SONAME)
#   install_test.sh pkgconfig  build and run the C consumer through pkg-config
#   install_test.sh cmake      build and run it through find_package(vqpak),
#                              against the shared and the static library
#   install_test.sh exports    the shared library exports only VQX_ symbols
#   install_test.sh static     a C program links libvqpak.a -static with
#                              what pkg-config --static names, and nothing
#                              is named that such a link does not need
#   install_test.sh helpers    the helper scripts, their pages and the magic
#                              and MIME entries are installed, and the
#                              scripts run the vqpak installed beside them
#
# The consumers see nothing of the source tree but tests/install/: they find
# the header and library only where the package put them, which is the point.
# Environment (set by CTest): CMAKE, BUILD_DIR, WORK_DIR, SOURCE_DIR, CC,
# GENERATOR, MAKE_PROGRAM, LIBDIR, INCLUDEDIR, BINDIR, MANDIR, DOCDIR, DATADIR, VERSION,
# SHARED_LIB, CONSUMER_FLAGS (extra compiler flags, e.g. sanitizers).  Exit status 77 means "skipped": a static link where it cannot be made (a sanitized build, or no static C library).
set -eu

step=${1:?usage: install_test.sh tree|pkgconfig|cmake|exports}
prefix="$WORK_DIR/prefix"
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "install_test: FAILED: $*" >&2
  exit 1
}

need_file() { [ -f "$1" ] || fail "missing $1"; }

# need_link NAME TARGET: NAME is a symlink whose text is exactly TARGET.
need_link() {
  [ -L "$1" ] || fail "$1 is not a symlink"
  [ "$(readlink "$1")" = "$2" ] || fail "$1 points to $(readlink "$1"), not $2"
}

case "$step" in
tree)
  rm -rf "$WORK_DIR"
  mkdir -p "$WORK_DIR"
  "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >"$WORK_DIR/install.log" 2>&1 ||
    { cat "$WORK_DIR/install.log" >&2; fail "cmake --install"; }

  lib="$prefix/$LIBDIR"
  major=${VERSION%%.*}
  need_file "$prefix/$INCLUDEDIR/vqlib.h"
  [ ! -e "$prefix/$INCLUDEDIR/vqlib_private.h" ] || fail "private header installed"
  need_file "$lib/libvqpak.so.$VERSION"
  need_link "$lib/libvqpak.so.$major" "libvqpak.so.$VERSION"
  need_link "$lib/libvqpak.so" "libvqpak.so.$major"
  need_file "$lib/libvqpak.a"
  soname=$(objdump -p "$lib/libvqpak.so.$VERSION" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "libvqpak.so.$major" ] || fail "SONAME is '$soname'"
  need_file "$lib/pkgconfig/vqpak.pc"
  need_file "$lib/cmake/vqpak/vqpakConfig.cmake"
  need_file "$lib/cmake/vqpak/vqpakConfigVersion.cmake"

  for prog in vqpak vqpakrecover; do
    [ -x "$prefix/$BINDIR/$prog" ] || fail "program $prog not installed"
  done
  need_link "$prefix/$BINDIR/vqunpak" vqpak
  need_link "$prefix/$BINDIR/vqcat" vqpak
  # The manual pages are installed whenever the tree has them.
  for page in vqpak.1 vqpakrecover.1; do
    if [ -f "$SOURCE_DIR/docs/$page" ]; then
      need_file "$prefix/$MANDIR/man1/$page"
    fi
  done
  # The program's other names have pages too, which lead to its own.
  for alias in vqunpak vqcat; do
    page="$prefix/$MANDIR/man1/$alias.1"
    need_file "$page"
    [ "$(cat "$page")" = ".so man1/vqpak.1" ] || fail "$page does not lead to vqpak.1"
  done
  if command -v man >/dev/null 2>&1; then
    for alias in vqunpak vqcat; do
      MANPATH="$prefix/$MANDIR" MANWIDTH=80 man "$alias" 2>/dev/null | grep -q "lossless block-sorting file compressor" ||
        fail "man $alias does not show the vqpak page"
    done
  fi
  need_file "$prefix/$DOCDIR/LICENSE"
  echo "install_test: layout OK under $prefix"
  ;;

pkgconfig)
  if ! command -v pkg-config >/dev/null 2>&1; then
    echo "install_test: pkg-config is not installed; as root: apt-get install -y pkg-config"
    exit 1
  fi
  export PKG_CONFIG_PATH="$prefix/$LIBDIR/pkgconfig"
  modversion=$(pkg-config --modversion vqpak) || fail "pkg-config does not find vqpak"
  [ "$modversion" = "$VERSION" ] || fail "pkg-config version is $modversion"
  libdir=$(pkg-config --variable=libdir vqpak)
  out="$WORK_DIR/consumer_pkgconfig"
  # shellcheck disable=SC2046 # the flags are meant to split into words
  # shellcheck disable=SC2086 # CONSUMER_FLAGS is a list of flags
  "$CC" -std=c99 -Wall -Wextra -Werror -DVQPAK_EXPECT_VERSION="\"$VERSION\"" ${CONSUMER_FLAGS:-} \
    "$here/consumer.c" -o "$out" $(pkg-config --cflags --libs vqpak) \
    -Wl,-rpath,"$libdir" || fail "building the pkg-config consumer"
  "$out" || fail "the pkg-config consumer"

  # The paths are canonical: absolute, under the prefix the tree was
  # installed to, with no directory computed from where the file lies.
  [ "$(pkg-config --variable=prefix vqpak)" = "$prefix" ] ||
    fail "prefix is $(pkg-config --variable=prefix vqpak), not $prefix"
  [ "$libdir" = "$prefix/$LIBDIR" ] || fail "libdir is $libdir"
  [ "$(pkg-config --variable=includedir vqpak)" = "$prefix/$INCLUDEDIR" ] || fail "includedir"
  ! grep -q pcfiledir "$prefix/$LIBDIR/pkgconfig/vqpak.pc" || fail "vqpak.pc locates itself"

  # The README's command, as it stands there, builds the example.
  # shellcheck disable=SC2016 # the text of the command, not its expansion
  readme_cmd='cc app.c $(pkg-config --cflags --libs vqpak)'
  grep -qF "$readme_cmd" "$SOURCE_DIR/README.md" || fail "the README no longer shows: $readme_cmd"
  cp "$here/consumer.c" "$WORK_DIR/app.c"
  # shellcheck disable=SC2046,SC2086 # as typed: the flags split into words
  (cd "$WORK_DIR" && "$CC" ${CONSUMER_FLAGS:-} app.c -o app_readme $(pkg-config --cflags --libs vqpak)) ||
    fail "building with the README's command"
  LD_LIBRARY_PATH="$libdir" "$WORK_DIR/app_readme" || fail "the consumer built by the README's command"
  ;;

static)
  if ! command -v pkg-config >/dev/null 2>&1; then
    echo "install_test: pkg-config is not installed; as root: apt-get install -y pkg-config"
    exit 1
  fi
  if [ -n "${CONSUMER_FLAGS:-}" ]; then
    echo "install_test: sanitized builds cannot link -static; skipping"
    exit 77
  fi
  export PKG_CONFIG_PATH="$prefix/$LIBDIR/pkgconfig"
  printf 'int main(void) { return 0; }\n' >"$WORK_DIR/empty.c"
  if ! "$CC" -static "$WORK_DIR/empty.c" -o "$WORK_DIR/empty" 2>/dev/null; then
    echo "install_test: this toolchain has no static C library; skipping"
    exit 77
  fi
  plain=$(pkg-config --libs vqpak)
  full=$(pkg-config --static --libs vqpak)
  # -L points at both libraries; -static makes the linker take the archive.
  # shellcheck disable=SC2046,SC2086 # the flags are meant to split into words
  if "$CC" "$here/consumer.c" -o "$WORK_DIR/consumer_static_plain" -static \
      $(pkg-config --cflags vqpak) $plain 2>"$WORK_DIR/static_plain.log"; then
    [ "$full" = "$plain" ] ||
      fail "Libs.private names '$full' beyond '$plain', which a static link does not need"
  fi
  # shellcheck disable=SC2046,SC2086 # the flags are meant to split into words
  "$CC" "$here/consumer.c" -o "$WORK_DIR/consumer_static" -static \
    $(pkg-config --cflags vqpak) $full ||
    fail "a static C link with what pkg-config --static names"
  "$WORK_DIR/consumer_static" || fail "the statically linked consumer"
  ;;

cmake)
  src="$here/consumer"
  bld="$WORK_DIR/consumer_cmake"
  rm -rf "$bld"
  "$CMAKE" -S "$src" -B "$bld" -G "$GENERATOR" ${MAKE_PROGRAM:+-DCMAKE_MAKE_PROGRAM="$MAKE_PROGRAM"} \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="${CONSUMER_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${CONSUMER_FLAGS:-}" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    >"$WORK_DIR/consumer_cmake.log" 2>&1 ||
    { cat "$WORK_DIR/consumer_cmake.log" >&2; fail "configuring the CMake consumer"; }
  "$CMAKE" --build "$bld" >>"$WORK_DIR/consumer_cmake.log" 2>&1 ||
    { cat "$WORK_DIR/consumer_cmake.log" >&2; fail "building the CMake consumer"; }
  # The package must be the one just installed, not one from elsewhere.
  found=$(sed -n 's/^vqpak_DIR:PATH=//p' "$bld/CMakeCache.txt")
  [ "$(cd "$found" && pwd -P)" = "$(cd "$prefix/$LIBDIR/cmake/vqpak" && pwd -P)" ] ||
    fail "find_package used $found"
  "$bld/consumer_shared" || fail "the CMake consumer (shared library)"
  "$bld/consumer_static" || fail "the CMake consumer (static library)"
  ;;

exports)
  [ -f "$SHARED_LIB" ] || fail "no shared library at $SHARED_LIB"
  syms=$(nm -D --defined-only "$SHARED_LIB")
  [ -n "$syms" ] || fail "the shared library exports nothing"
  extra=$(printf '%s\n' "$syms" | grep -v ' VQX_' || true)
  if [ -n "$extra" ]; then
    printf '%s\n' "$extra" >&2
    fail "the shared library exports symbols without the VQX_ prefix"
  fi
  for sym in VQX_vqCompressInit VQX_vqBuffToBuffCompress VQX_vqopen VQX_vqlibVersion \
             VQX_vqCompressSetThreads VQX_vqWriteOpenThreads \
             VQX_vqBuffToBuffCompressThreads \
             VQX_vqDecompressSetThreads VQX_vqReadOpenThreads \
             VQX_vqBuffToBuffDecompressThreads; do
    printf '%s\n' "$syms" | grep -q " $sym\$" || fail "$sym is not exported"
  done
  ;;

helpers)
  bin="$prefix/$BINDIR"
  for script in vqgrep vqless vqmore vqdiff vqcmp; do
    [ -x "$bin/$script" ] || fail "script $script not installed"
    need_file "$prefix/$MANDIR/man1/$script.1"
  done
  need_file "$prefix/$DATADIR/vqpak/vqpak.magic"
  need_file "$prefix/$DATADIR/mime/packages/vqpak.xml"
  # Run from the prefix alone: a PATH with no vqpak on it, so the scripts
  # must find the one beside them.
  dir="$WORK_DIR/helpers"
  rm -rf "$dir"
  mkdir -p "$dir"
  printf 'one\nneedle\n' > "$dir/a"
  "$bin/vqpak" -k "$dir/a" || fail "the installed vqpak"
  found=$(PATH=/usr/bin:/bin "$bin/vqgrep" needle "$dir/a.vqx") || fail "installed vqgrep"
  [ "$found" = needle ] || fail "installed vqgrep found '$found'"
  PATH=/usr/bin:/bin "$bin/vqcmp" "$dir/a.vqx" || fail "installed vqcmp"
  echo "install_test: helpers OK under $prefix"
  ;;

*)
  fail "unknown step $step"
  ;;
esac
