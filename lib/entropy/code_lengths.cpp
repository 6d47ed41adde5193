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
//    (see pop_min).
//  * A slot past the last entry holds the heaviest possible weight, so the
//    lighter-child select needs no bounds test.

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
  Slot slot[kMaxLeaves + 2];
  Index n;

  void clear() {
    n = 0;
    slot[0] = make_slot(0, 0);
    slot[1] = kGuard;
  }

  // An entry moving up stops below an equal weight (strict <).
  void rise(Index z, Slot t) {
    while (weight_of(t) < weight_of(slot[z >> 1])) {
      slot[z] = slot[z >> 1];
      z >>= 1;
    }
    slot[z] = t;
  }

  void push(Slot s) {
    n++;
    slot[n + 1] = kGuard;
    rise(n, s);
  }

  // The plain sift down moves the last entry t down from the root past
  // every lighter-or-equal child on the lighter-child path and stops above
  // the first strictly heavier one.  The weights on that path never fall,
  // so sinking the hole to the bottom of the path and then letting t rise
  // past the strictly heavier ones ends with every entry where the plain
  // sift leaves it.
  Slot pop_min() {
    const Slot top = slot[1];
    const Slot t = slot[n];
    slot[n] = kGuard;
    n--;
    Index z = 1;
    // HOT: once per level of every pop.  The lighter child, the left one on
    // equal weights; the guard makes a missing right child lose.
    for (Index y = 2; y <= n; y = z << 1) {
      y += weight_of(slot[y + 1]) < weight_of(slot[y]) ? 1 : 0;
      slot[z] = slot[y];
      z = y;
    }
    rise(z, t);
    return top;
  }
};

// One tree over the leaf weights weight[1..alphaSize]; each leaf's depth
// goes to len.  Returns true if any depth exceeds maxLen.
bool build_tree(const Int32 *weight, UChar *len, Int32 alphaSize, Int32 maxLen) {
  SlotHeap h;
  h.clear();
  for (Int32 i = 1; i <= alphaSize; i++) h.push(make_slot(weight[i], i));

  Int32 parent[kMaxNodes];
  Int32 nNodes = alphaSize;
  while (h.n > 1) {
    const Slot a = h.pop_min();
    const Slot b = h.pop_min();
    nNodes++;
    parent[node_of(a)] = parent[node_of(b)] = nNodes;
    h.push(make_slot(add_weights(weight_of(a), weight_of(b)), nNodes));
  }
  VQ_ASSERT_H(nNodes < kMaxNodes, 2002);

  // Parents are numbered above their children and the root is the last
  // node, so one downward sweep gives every depth.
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

} // namespace

void make_code_lengths(UChar *len, const Int32 *freq, Int32 alphaSize, Int32 maxLen) {
  VQ_ASSERT_H(alphaSize <= kMaxLeaves, 2001);
  // Leaf weights, 1-based like the node numbers; a zero count weighs as
  // much as a count of one, since every symbol needs a code.
  Int32 weight[kMaxLeaves + 1];
  for (Int32 i = 0; i < alphaSize; i++) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

  while (build_tree(weight, len, alphaSize, maxLen)) {
    // Too deep: halve every leaf weight (keeping it at least 1), rebuild.
    for (Int32 i = 1; i <= alphaSize; i++) weight[i] = (1 + (weight[i] >> 8) / 2) << 8;
  }
}

} // namespace vq_internal
