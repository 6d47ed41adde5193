#!/bin/sh
# readme_test.sh -- runs what the README tells a new user to type, as it
# stands there, so the README cannot drift from the tree.
#
#   readme_test.sh tar     the archive round trip and both ways of extracting
#   readme_test.sh prefix  an install into a prefix of one's own, a program
#                          built against it with rpath and with LD_LIBRARY_PATH
#   readme_test.sh demo    the demo prints the sizes and ratio it got, and
#                          its preset configures where GoogleTest is missing
#   readme_test.sh corpus  the note on what the same_bytes tests need
#
# Each command is checked to be in the README word for word, then run.
# Environment (set by CTest): CMAKE, BUILD_DIR, WORK_DIR, SOURCE_DIR, CC, VQPAK_BIN
# (the program; not VQPAK, which the program reads for default options).
set -eu

step=${1:?usage: readme_test.sh tar|prefix|demo|corpus}
readme="$SOURCE_DIR/README.md"
work="$WORK_DIR/$step"

fail() {
  echo "readme_test $step: FAILED: $*" >&2
  exit 1
}

# shown LINE...: each line is in the README, as one indented command line.
shown() {
  for line in "$@"; do
    grep -qxF "    $line" "$readme" || grep -qF "    $line  " "$readme" ||
      fail "the README no longer shows: $line"
  done
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"

case "$step" in
tar)
  shown 'tar cf - dir | vqpak -9 > dir.tvqx' 'vqpak -dc dir.tvqx | tar xf -' 'tar -I vqpak -xf dir.tvqx'
  for line in '.B vqpak \-dc dir.tvqx | tar xf \-' '.B tar \-I vqpak \-xf dir.tvqx'; do
    grep -qxF "$line" "$SOURCE_DIR/docs/vqpak.1" || fail "the manual page no longer shows: $line"
  done
  PATH="$(dirname "$VQPAK_BIN"):$PATH"
  mkdir -p dir/sub
  cp "$readme" dir/README.md
  printf 'a file with a name that needs quoting\n' >"dir/sub/with space"
  head -c 300000 "$VQPAK_BIN" >dir/sub/binary
  tar cf - dir | vqpak -9 > dir.tvqx
  mv dir original
  vqpak -dc dir.tvqx | tar xf -
  diff -r original dir || fail "vqpak -dc | tar xf - gave another tree"
  rm -rf dir
  tar -I vqpak -xf dir.tvqx
  diff -r original dir || fail "tar -I vqpak -xf gave another tree"
  ;;

prefix)
  shown 'cmake --install build --prefix $HOME/vqpak' 'export PKG_CONFIG_PATH=$HOME/vqpak/lib/pkgconfig' \
        'cc app.c -o app $(pkg-config --cflags --libs vqpak) -Wl,-rpath,$HOME/vqpak/lib' './app' \
        'cc app.c -o app-plain $(pkg-config --cflags --libs vqpak)' \
        'LD_LIBRARY_PATH=$HOME/vqpak/lib ./app-plain'
  command -v pkg-config >/dev/null 2>&1 || fail "pkg-config is not installed; as root: apt-get install -y pkg-config"
  ln -s "$BUILD_DIR" build
  cp "$SOURCE_DIR/tests/install/consumer.c" app.c
  mkdir home
  # The README's lines, run as typed, with a scratch HOME and `cc` being
  # the build's C compiler.
  mkdir bin
  ln -s "$(command -v "$CC")" bin/cc
  HOME="$work/home" PATH="$work/bin:$PATH" LD_LIBRARY_PATH= sh -eu -c '
    cmake --install build --prefix $HOME/vqpak >install.log
    export PKG_CONFIG_PATH=$HOME/vqpak/lib/pkgconfig
    cc app.c -o app $(pkg-config --cflags --libs vqpak) -Wl,-rpath,$HOME/vqpak/lib
    ./app
    cc app.c -o app-plain $(pkg-config --cflags --libs vqpak)
    LD_LIBRARY_PATH=$HOME/vqpak/lib ./app-plain
    ! ./app-plain 2>/dev/null || { echo "app-plain ran without LD_LIBRARY_PATH: the test proves nothing" >&2; exit 1; }
    $HOME/vqpak/bin/vqpak -V 2>&1 | grep -q .
  ' || fail "the README's commands for an install into a prefix of one's own"
  ;;

demo)
  out=$("$CMAKE" -DVQPAK="$VQPAK_BIN" -DSAMPLE="$readme" -DWORKDIR="$work/run" \
        -P "$SOURCE_DIR/cmake/demo.cmake" 2>/dev/null) || fail "the demo script"
  insize=$(wc -c <"$readme" | tr -d ' ')
  echo "$out" | grep -Eq "^-- $insize bytes -> [0-9]+ bytes compressed, ratio [0-9]+\.[0-9]{2}:1, [0-9]+\.[0-9]{3} bits per byte; round trip identical$" ||
    fail "the demo does not print the sizes and ratio: $out"
  # The demo's preset does not need GoogleTest (configured here with it
  # made unfindable, in a scratch binary directory).
  (cd "$SOURCE_DIR" && "$CMAKE" --preset demo -B "$work/demo-build" \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DVQPAK_BUILD_PYTHON=OFF >"$work/configure.log" 2>&1) ||
    { cat "$work/configure.log" >&2; fail "the demo preset does not configure without GoogleTest"; }
  ;;

corpus)
  # The builder the tests run, as tests/CMakeLists.txt names it, is the one
  # the README names.
  grep -qF '${PROJECT_SOURCE_DIR}/../shared/bench/make-corpus' "$SOURCE_DIR/tests/CMakeLists.txt" ||
    fail "tests/CMakeLists.txt no longer runs ../shared/bench/make-corpus: update the README and this test"
  grep -qF '`../shared/bench/make-corpus`' "$readme" || fail "the README does not name the corpus builder"
  grep -qF '`same_bytes_level_1` ... `same_bytes_level_9`' "$readme" || fail "the README does not name the same_bytes tests"
  ;;

*)
  fail "unknown step"
  ;;
esac
echo "readme_test $step: OK"
