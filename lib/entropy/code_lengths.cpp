// code_lengths.cpp -- the encoder's Huffman code lengths, built the fast
// way: the same trees as VQX_hbMakeCodeLengths (huffman.cpp), node for
// node, in about half the time.
//
// The compressed bytes depend on every length, and the lengths on which of
// several equally light nodes the heap gives up first, so this is not a
// different algorithm: it is the same heap, the same pushes and pops in the
// same order, the same tie rules (strict comparisons, the left child on
// equal children), the same weight flattening and rebuild when a tree is
// too deep.  VQX_hbMakeCodeLengths stays as the plain statement of it, and
// a differential test holds the two to the same lengths.
//
// Why it is faster:
//  * Each heap slot holds the node's packed weight beside its number, so a
//    comparison reads the slot itself instead of following the node number
//    to a weight array: one load less on every step of every sift.
//  * A pop sinks the hole at the root all the way to the bottom, taking the
//    lighter child each step (a select, not a branch), and only then sifts
//    the displaced last entry up from there.  That entry is almost always
//    among the heaviest, so it rises little; the old sift down instead
//    tested at every level whether to stop, a branch the data decided and
//    the predictor often missed.  Both place every entry in the same slot
//    (see pop_min_together).  The number of levels a hole sinks follows
//    from the heap's size, bar the last level, which is a select too, so
//    no loop end depends on the data.
//  * A slot past the last entry holds the heaviest possible weight, so the
//    lighter-child select needs no bounds test.
//  * A pass's tables (up to six, one alphabet) are built side by side.
//    One tree is a chain of dependent loads, so a lone build runs at that
//    chain's latency; several are independent chains that the core
//    overlaps.  Level 1 has nine times level 9's blocks, each with its six
//    tables and four passes, so there this was the largest cost per block.

#include <cstddef>

#include "common/internal.h"

namespace vq_internal {

namespace {

constexpr Int32 kMaxLeaves = VQ_MAX_ALPHA_SIZE;
constexpr Int32 kMaxNodes = VQ_MAX_ALPHA_SIZE * 2; // leaves + inner nodes

// A heap slot: packed weight in the low half, node number in the high half.
// Comparisons use the low half only (as a signed 32-bit value, like the
// plain builder's), so the node number never breaks a tie.
using Slot = UInt64;

constexpr Slot make_slot(Int32 weight, Int32 node) {
  return static_cast<UInt32>(weight) | (static_cast<UInt64>(node) << 32);
}
constexpr Int32 weight_of(Slot s) { return static_cast<Int32>(static_cast<UInt32>(s)); }
constexpr Int32 node_of(Slot s) { return static_cast<Int32>(s >> 32); }

// Packed weight as in huffman.cpp: weight in bits 8..31, subtree depth in
// bits 0..7; a parent is one deeper than its deeper child.
constexpr Int32 add_weights(Int32 w1, Int32 w2) {
  const Int32 d1 = w1 & 0xff;
  const Int32 d2 = w2 & 0xff;
  return ((w1 & ~0xff) + (w2 & ~0xff)) | (1 + (d1 > d2 ? d1 : d2));
}

// Heavier than any real weight: the guard slot behind the last entry.
constexpr Slot kGuard = make_slot(0x7fffffff, 0);

struct SlotHeap {
  // slot[0] weighs 0 and stops every rise; slot[n + 1] is kGuard.
  // Slot numbers are machine words: 32-bit ones would be sign-extended
  // before every address, one more step on the chain of each sift.
  using Index = std::size_t;
  // Room for the children of every entry (see pop_min_together): the
  // last level of a sink reads the two children of an entry up to n
  // before it knows whether there is such a level.
  static constexpr Index kSlots = 2 * kMaxLeaves + 2;
  Slot slot[kSlots];
  Index n;

  // Every slot starts as a guard, so those reads see a defined value.
  void clear() {
    n = 0;
    slot[0] = make_slot(0, 0);
    for (Index i = 1; i < kSlots; i++) slot[i] = kGuard;
  }

  // An entry moving up stops below an equal weight (strict <).
  [[gnu::always_inline]] void rise(Index z, Slot t) {
    while (weight_of(t) < weight_of(slot[z >> 1])) {
      slot[z] = slot[z >> 1];
      z >>= 1;
    }
    slot[z] = t;
  }

  [[gnu::always_inline]] void push(Slot s) {
    n++;
    slot[n + 1] = kGuard;
    rise(n, s);
  }

  // rise(z, t) with the first levels taken by masks and the loop only
  // beyond them, for entries that seldom rise far: the loop's end, taken
  // at random, mispredicted often, and each miss threw away the other
  // trees' overlapped work.  Plain selects compiled to branches, hence the
  // masks.  Levels above the root are slot 0, weight 0, which no entry
  // passes.
  //
  // Measured on the corpus at level 1, the entry displaced by a pop rises
  // no level 79% of the time, one 18%, more 3%; a merged node 81%, 16% and
  // 2%: two levels, written out (rise_near).  A leaf rises 0, 1, 2, 3 or
  // more levels 27%, 28%, 19%, 13% and 13% of the time: four levels
  // (entropybench 38.3 -> 37.6 ms; three or five the same, six slower).
  [[gnu::always_inline]] void rise_near(Index z, Slot t) {
    const Index p1 = z >> 1, p2 = z >> 2;
    const Slot s1 = slot[p1], s2 = slot[p2];
    const UInt64 up1 = 0 - static_cast<UInt64>(weight_of(t) < weight_of(s1));
    const UInt64 up2 = up1 & (0 - static_cast<UInt64>(weight_of(t) < weight_of(s2)));
    slot[z] = t ^ ((t ^ s1) & up1);           // s1 if t passes it
    const Slot below = s1 ^ ((s1 ^ t) & up1); // t if it passed s1
    slot[p1] = below ^ ((below ^ s2) & up2);  // s2 if t passes it too
    if (up2 != 0) [[unlikely]]
      rise(p2, t);
  }

  [[gnu::always_inline]] void push_near(Slot s) {
    n++;
    slot[n + 1] = kGuard;
    rise_near(n, s);
  }

  // The same over L levels.
  template <int L> [[gnu::always_inline]] void rise_masked(Index z, Slot t) {
    Slot above[L];    // above[j] = slot[z >> (j + 1)], the ancestors
    UInt64 passes[L]; // all ones where t passes it and every one below
    UInt64 go = ~UInt64{0};
    for (int j = 0; j < L; j++) {
      above[j] = slot[z >> (j + 1)];
      go &= 0 - static_cast<UInt64>(weight_of(t) < weight_of(above[j]));
      passes[j] = go;
    }
    // Slot z >> j takes the entry above it if t passes that, t if t got
    // here, and keeps its own entry (above[j - 1]) otherwise.
    for (int j = 0; j < L; j++) {
      const UInt64 reached = j == 0 ? ~UInt64{0} : passes[j - 1];
      const Slot own = j == 0 ? t : above[j - 1];
      slot[z >> j] = (above[j] & passes[j]) | (t & reached & ~passes[j]) | (own & ~reached);
    }
    if (passes[L - 1] != 0) [[unlikely]]
      rise(z >> L, t);
  }

  template <int L> [[gnu::always_inline]] void push_masked(Slot s) {
    n++;
    slot[n + 1] = kGuard;
    rise_masked<L>(n, s);
  }

  // One level of a sink: the hole at z takes its lighter child, the left
  // one on equal weights (the guard makes a missing right child lose), and
  // moves there.
  [[gnu::always_inline]] Index sink_step(Index z) {
    Index y = z << 1;
    y += weight_of(slot[y + 1]) < weight_of(slot[y]) ? 1 : 0;
    slot[z] = slot[y];
    return y;
  }

  // The same level where the hole may have no child (2z > n): then
  // nothing moves.  A select, not a branch.
  [[gnu::always_inline]] Index sink_step_if_child(Index z) {
    const Index y = z << 1;
    const Index lighter = y + (weight_of(slot[y + 1]) < weight_of(slot[y]) ? 1 : 0);
    const Index to = y <= n ? lighter : z;
    slot[z] = slot[to];
    return to;
  }
};

// Pops the least entry of each of K heaps of equal size into top[t].
//
// The plain sift down moves the last entry t down from the root past every
// lighter-or-equal child on the lighter-child path and stops above the
// first strictly heavier one.  The weights on that path never fall, so
// sinking the hole to the bottom of the path and then letting t rise past
// the strictly heavier ones ends with every entry where the plain sift
// leaves it.
//
// How far a hole sinks depends on its path only at the last level: at
// level L (2^L <= z < 2^(L+1)) the child 2z is at most 2^(L+2) - 2, so
// while that is <= n every hole goes down, and at most one level more
// follows, which some holes take and some do not.  So the levels are
// counted from n alone and the last one is a select: no branch the data
// decides, which matters because a mispredicted loop end would throw away
// the other heaps' work overlapped with it.
template <Int32 K>
[[gnu::always_inline]] inline void pop_min_together(SlotHeap *h, Slot *top) {
  using Index = SlotHeap::Index;
  const Index n = h[0].n - 1;
  Slot last[K];
  Index z[K];
#pragma GCC unroll 6
  for (Int32 t = 0; t < K; t++) {
    top[t] = h[t].slot[1];
    last[t] = h[t].slot[n + 1];
    h[t].slot[n + 1] = kGuard;
    h[t].n = n;
    z[t] = 1;
  }
  // HOT: once per level of every pop, K independent chains.
  for (Index bound = 4; bound - 2 <= n; bound <<= 1)
#pragma GCC unroll 6
    for (Int32 t = 0; t < K; t++) z[t] = h[t].sink_step(z[t]);
#pragma GCC unroll 6
  for (Int32 t = 0; t < K; t++) z[t] = h[t].sink_step_if_child(z[t]);
#pragma GCC unroll 6
  for (Int32 t = 0; t < K; t++) h[t].rise_near(z[t], last[t]);
}

// Leaf weights, 1-based like the node numbers; a zero count weighs as much
// as a count of one, since every symbol needs a code.
void leaf_weights(const Int32 *freq, Int32 alphaSize, Int32 *weight) {
  for (Int32 i = 0; i < alphaSize; i++) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;
}

// Too deep: halve every leaf weight (keeping it at least 1), rebuild.
void flatten_weights(Int32 *weight, Int32 alphaSize) {
  for (Int32 i = 1; i <= alphaSize; i++) weight[i] = (1 + (weight[i] >> 8) / 2) << 8;
}

// Each leaf's depth from the parent links of a finished tree of nNodes
// nodes.  Parents are numbered above their children and the root is the
// last node, so one downward sweep gives every depth.  Returns true if any
// depth exceeds maxLen.
bool leaf_depths(const Int32 *parent, Int32 nNodes, UChar *len, Int32 alphaSize, Int32 maxLen) {
  UChar depth[kMaxNodes];
  depth[nNodes] = 0;
  for (Int32 k = nNodes - 1; k >= 1; k--) depth[k] = static_cast<UChar>(depth[parent[k]] + 1);
  bool tooLong = false;
  for (Int32 i = 1; i <= alphaSize; i++) {
    len[i - 1] = depth[i];
    if (depth[i] > maxLen) tooLong = true;
  }
  return tooLong;
}

// K trees over the leaf weights weight[t][1..alphaSize], built side by
// side; tree t's depths go to len[t], and tooLong[t] says whether any
// exceeds maxLen.
//
// One tree is a chain of dependent loads (each level of a pop's sink waits
// for the slot the level before chose), so a lone build runs at the
// latency of that chain, not at the core's width.  Trees over one alphabet
// size hold the same number of entries at every step, so the same pushes
// and pops, taken in turn for each tree, are independent chains the core
// overlaps.  Each tree still sees exactly its own sequence of steps, so
// its lengths are those of the lone build.
template <Int32 K>
void build_trees(const Int32 (*weight)[kMaxLeaves + 1], UChar *const *len, Int32 alphaSize,
                 Int32 maxLen, bool *tooLong) {
  SlotHeap h[K];
  Int32 parent[K][kMaxNodes];
  for (Int32 t = 0; t < K; t++) h[t].clear();
  for (Int32 i = 1; i <= alphaSize; i++)
#pragma GCC unroll 6
    for (Int32 t = 0; t < K; t++) h[t].template push_masked<4>(make_slot(weight[t][i], i));

  Int32 nNodes = alphaSize;
  // HOT: once per inner node, K trees a step.
  while (h[0].n > 1) {
    Slot a[K], b[K];
    pop_min_together<K>(h, a);
    pop_min_together<K>(h, b);
    nNodes++;
#pragma GCC unroll 6
    for (Int32 t = 0; t < K; t++) {
      parent[t][node_of(a[t])] = parent[t][node_of(b[t])] = nNodes;
      h[t].push_near(make_slot(add_weights(weight_of(a[t]), weight_of(b[t])), nNodes));
    }
  }
  VQ_ASSERT_H(nNodes < kMaxNodes, 2002);
  for (Int32 t = 0; t < K; t++) tooLong[t] = leaf_depths(parent[t], nNodes, len[t], alphaSize, maxLen);
}

// The builds that came out too deep go on alone, flattening and rebuilding
// as the lone builder does; that is rare (deep trees need very skewed
// counts), so nothing is gained by pairing them.
void finish_too_deep(Int32 (*weight)[kMaxLeaves + 1], UChar *const *len, Int32 count,
                     Int32 alphaSize, Int32 maxLen, const bool *tooLong) {
  for (Int32 t = 0; t < count; t++) {
    if (!tooLong[t]) continue;
    bool deep = true;
    while (deep) {
      flatten_weights(weight[t], alphaSize);
      UChar *const one[1] = {len[t]};
      build_trees<1>(&weight[t], one, alphaSize, maxLen, &deep);
    }
  }
}

} // namespace

void make_code_lengths(UChar *len, const Int32 *freq, Int32 alphaSize, Int32 maxLen) {
  make_code_lengths_together(&len, &freq, 1, alphaSize, maxLen);
}

void make_code_lengths_together(UChar *const *len, const Int32 *const *freq, Int32 count,
                                Int32 alphaSize, Int32 maxLen) {
  VQ_ASSERT_H(alphaSize <= kMaxLeaves, 2001);
  VQ_ASSERT_H(count >= 0 && count <= kMaxTogether, 2003);
  Int32 weight[kMaxTogether][kMaxLeaves + 1];
  for (Int32 t = 0; t < count; t++) leaf_weights(freq[t], alphaSize, weight[t]);
  bool tooLong[kMaxTogether] = {};
  // All of a pass's trees side by side, their steps unrolled (the loops
  // over the trees cost more than the steps otherwise).  Measured on the
  // corpus at level 1 (entropybench, the whole last stage): one tree at a
  // time 57 ms with the sink's loop ending on the data, 50 without; six
  // side by side 46.5 rolled, 40.6 unrolled; three and three 41.9.
  switch (count) {
  case 6: build_trees<6>(weight, len, alphaSize, maxLen, tooLong); break;
  case 5: build_trees<5>(weight, len, alphaSize, maxLen, tooLong); break;
  case 4: build_trees<4>(weight, len, alphaSize, maxLen, tooLong); break;
  case 3: build_trees<3>(weight, len, alphaSize, maxLen, tooLong); break;
  case 2: build_trees<2>(weight, len, alphaSize, maxLen, tooLong); break;
  case 1: build_trees<1>(weight, len, alphaSize, maxLen, tooLong); break;
  default: break;
  }
  finish_too_deep(weight, len, count, alphaSize, maxLen, tooLong);
}

// The canonical codes of VQX_hbAssignCodes (huffman.cpp): by length, then
// by symbol number, consecutive within a length and doubling between
// lengths.  That rescans the symbols once per length (up to 17 passes over
// 258 symbols for each of six tables, per block); here the first code of
// each length comes from the counts per length, and one pass hands them
// out, in the same order and so with the same values.
void assign_codes(Int32 *code, const UChar *len, Int32 alphaSize) {
  constexpr Int32 kLengths = 32;
  Int32 count[kLengths] = {};
  Int32 longest = 0;
  for (Int32 i = 0; i < alphaSize; i++) {
    count[len[i]]++;
    longest = len[i] > longest ? len[i] : longest;
  }
  // (Up to the longest length only: the doubling past it would overflow.)
  Int32 next[kLengths];
  Int32 vec = 0;
  for (Int32 n = 0; n <= longest; n++) {
    next[n] = vec;
    vec = (vec + count[n]) << 1;
  }
  for (Int32 i = 0; i < alphaSize; i++) code[i] = next[len[i]]++;
}

} // namespace vq_internal
