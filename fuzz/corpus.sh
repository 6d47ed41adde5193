# shellcheck shell=bash
# fuzz/corpus.sh -- sourced by fuzz/run (libFuzzer) and fuzz/run-afl (AFL++),
# so that both engines start every target from the same seeds and cap its
# inputs at the same length.

# vqfuzz_write_seeds SEED_MAKER ROOT TARGET...: fills ROOT/TARGET for each
# target.  The seed maker writes streams for decompress, raw data with
# parameter bytes for roundtrip, and its own kind for the targets it knows.
# The decoding comparisons (decode_diff, parallel_decode) read compressed
# streams, as the decompress target does.  A target with no seeds of its
# own starts from the round trip's: raw data with a few parameter bytes
# is what most of them read.
vqfuzz_write_seeds() {
  local maker=$1 root=$2 t
  shift 2
  local args=()
  mkdir -p "$root/decompress" "$root/roundtrip"
  for t in "$@"; do
    mkdir -p "$root/$t"
    case $t in
      oneshot|reader|sequence|recover_scan|block_layer|start_at) args+=("$t" "$root/$t") ;;
    esac
  done
  "$maker" "$root/decompress" "$root/roundtrip" "${args[@]}"
  for t in "$@"; do
    if [[ ($t == decode_diff || $t == parallel_decode) && -z $(ls -A "$root/$t") ]]; then
      cp "$root/decompress/"* "$root/$t/"
    fi
    [[ -n $(ls -A "$root/$t") ]] || cp "$root/roundtrip/"seed-* "$root/$t/"
  done
}

# vqfuzz_max_len TARGET: the longest input worth making.  Small inputs keep
# the runs cheap: past a few kilobytes a longer input only repeats paths the
# short ones reach.
vqfuzz_max_len() {
  case $1 in
    recover_scan) echo 1024 ;;
    decompress|parallel_decode) echo 4096 ;;
    # A body past 2 kB repeated is no more than a shorter one repeated.
    block_layer) echo 2048 ;;
    # Room for a few streams of several blocks each.
    start_at) echo 8192 ;;
    roundtrip|oneshot|reader|sequence) echo 1024 ;;
    *) echo 16384 ;;
  esac
}
