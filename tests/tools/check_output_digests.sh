#!/bin/sh
# Compresses the shared corpus and the generated worst cases at one level
# and compares every output's size and digest with the table recorded from
# the reference build.  Without the corpus builder it fails and says where
# the builder must be: a contract that was not checked has not passed.
# Usage: check_output_digests.sh DIGEST_TOOL FIXTURE CORPUS_DIR MAKE_CORPUS LEVEL
set -eu
tool=$1 fixture=$2 corpus=$3 make_corpus=$4 level=$5
[ -x "$make_corpus" ] || {
  echo "no corpus builder at $make_corpus: these tests need the shared checkout beside this one (../shared)"
  exit 1
}
# One builder at a time: the nine level tests share the corpus directory.
mkdir -p "$corpus"
(
  flock 9
  "$make_corpus" "$corpus" >/dev/null
) 9>"$corpus.lock"
expected=$(mktemp) actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
awk -v l="$level" '$2 == l' "$fixture" >"$expected"
"$tool" --level "$level" "$corpus" >"$actual"
if ! diff -u "$expected" "$actual"; then
  echo "compressed output at level $level differs from the recorded reference"
  exit 1
fi
echo "level $level: $(wc -l <"$actual") outputs identical to the reference"
