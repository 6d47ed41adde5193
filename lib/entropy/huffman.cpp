// huffman.cpp -- canonical Huffman codes: lengths from frequencies, codes
// from lengths, and the decoder's limit/base/perm tables from lengths.
//
// The encoder's output depends bit for bit on the exact lengths chosen here,
// so the tree builder is deliberately simple and fully deterministic: a
// binary min-heap over at most 258 leaves, with every weight packed as
// (weight << 8) | subtree depth.  One signed comparison of the packed value
// orders by weight first and, on equal weight, prefers the shallower
// subtree, which keeps trees balanced without a second key.  The sift rules
// (strict comparisons, left child preferred) fix which of several equally
// light nodes merge first; changing them changes the compressed bytes.
//
// A length limit is met by flattening the frequencies (roughly halving
// them) and rebuilding, rather than by repairing a finished tree: the
// alphabet is tiny, the limit is rarely hit, and rebuilding keeps every
// result an optimal tree for *some* frequency set, hence a complete prefix
// code.
//
// Nothing here allocates: the heap and node arrays are locals sized for the
// largest alphabet.

#include "common/internal.h"

namespace {

constexpr Int32 kMaxHeap = VQ_MAX_ALPHA_SIZE + 2;  // 1-based, plus sentinel
constexpr Int32 kMaxNodes = VQ_MAX_ALPHA_SIZE * 2; // leaves + inner nodes

// Packed node weight: weight in bits 8..31, subtree depth in bits 0..7.
constexpr Int32 weight_of(Int32 packed) { return packed & ~0xff; }
constexpr Int32 depth_of(Int32 packed) { return packed & 0xff; }

// Weight of the parent of two nodes: sum of weights, one level deeper than
// the deeper child.
constexpr Int32 add_weights(Int32 w1, Int32 w2) {
  const Int32 d1 = depth_of(w1);
  const Int32 d2 = depth_of(w2);
  return (weight_of(w1) + weight_of(w2)) | (1 + (d1 > d2 ? d1 : d2));
}

// Min-heap of node numbers keyed by weight[]; heap[0] is a sentinel node 0
// with weight 0, so sifting up needs no bounds test.
struct NodeHeap {
  Int32 heap[kMaxHeap];
  Int32 weight[kMaxNodes];
  Int32 parent[kMaxNodes];
  Int32 nHeap;

  // An entry moving up stops below an equal weight (strict <).
  void sift_up(Int32 z) {
    const Int32 t = heap[z];
    while (weight[t] < weight[heap[z >> 1]]) {
      heap[z] = heap[z >> 1];
      z >>= 1;
    }
    heap[z] = t;
  }

  // An entry moving down passes an equal weight, and of two equal children
  // the left one is taken.
  void sift_down(Int32 z) {
    const Int32 t = heap[z];
    for (;;) {
      Int32 y = z << 1;
      if (y > nHeap) break;
      if (y < nHeap && weight[heap[y + 1]] < weight[heap[y]]) y++;
      if (weight[t] < weight[heap[y]]) break;
      heap[z] = heap[y];
      z = y;
    }
    heap[z] = t;
  }

  Int32 pop_min() {
    const Int32 n = heap[1];
    heap[1] = heap[nHeap];
    nHeap--;
    sift_down(1);
    return n;
  }

  void push(Int32 node) {
    nHeap++;
    heap[nHeap] = node;
    sift_up(nHeap);
  }
};

// Builds one Huffman tree over the leaf weights already in h.weight[1..n]
// and writes each leaf's depth to len.  Returns true if any depth exceeds
// maxLen.
bool build_tree(NodeHeap &h, UChar *len, Int32 alphaSize, Int32 maxLen) {
  Int32 nNodes = alphaSize;
  h.nHeap = 0;
  h.heap[0] = 0;
  h.weight[0] = 0;
  h.parent[0] = -2;

  for (Int32 i = 1; i <= alphaSize; i++) {
    h.parent[i] = -1;
    h.push(i);
  }
  VQ_ASSERT_H(h.nHeap < kMaxHeap, 2001);

  while (h.nHeap > 1) {
    const Int32 n1 = h.pop_min();
    const Int32 n2 = h.pop_min();
    nNodes++;
    h.parent[n1] = h.parent[n2] = nNodes;
    h.weight[nNodes] = add_weights(h.weight[n1], h.weight[n2]);
    h.parent[nNodes] = -1;
    h.push(nNodes);
  }
  VQ_ASSERT_H(nNodes < kMaxNodes, 2002);

  // Depths top-down in one sweep: every node's parent is made after it
  // (a higher number) and the root is the last node, so walking the nodes
  // downwards meets each parent before its children.  The same depths as
  // walking up from every leaf, in time linear in the nodes rather than in
  // the sum of the leaves' depths (the walk was most of this function's
  // time on binary data, whose many rare values make deep trees).
  UChar depth[kMaxNodes];
  depth[nNodes] = 0;
  for (Int32 k = nNodes - 1; k >= 1; k--) depth[k] = static_cast<UChar>(depth[h.parent[k]] + 1);

  bool tooLong = false;
  for (Int32 i = 1; i <= alphaSize; i++) {
    len[i - 1] = depth[i];
    if (depth[i] > maxLen) tooLong = true;
  }
  return tooLong;
}

} // namespace

void VQX_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize,
                           Int32 maxLen) {
  NodeHeap h;
  // A zero count still needs a code (the tables must cover the whole
  // alphabet), so it weighs as much as a count of one.
  for (Int32 i = 0; i < alphaSize; i++)
    h.weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

  while (build_tree(h, len, alphaSize, maxLen)) {
    // Too deep: halve every leaf weight (keeping it at least 1) and rebuild.
    // Leaves keep depth part 0, so the shift recovers the plain weight.
    for (Int32 i = 1; i <= alphaSize; i++) {
      const Int32 j = h.weight[i] >> 8;
      h.weight[i] = (1 + j / 2) << 8;
    }
  }
}

void VQX_hbAssignCodes(Int32 *code, UChar *length, Int32 minLen, Int32 maxLen,
                       Int32 alphaSize) {
  // Canonical order: by length, then by symbol number.  Consecutive values
  // within a length; doubling between lengths keeps the code prefix-free.
  Int32 vec = 0;
  for (Int32 n = minLen; n <= maxLen; n++) {
    for (Int32 i = 0; i < alphaSize; i++)
      if (length[i] == n) code[i] = vec++;
    vec <<= 1;
  }
}

void VQX_hbCreateDecodeTables(Int32 *limit, Int32 *base, Int32 *perm,
                              UChar *length, Int32 minLen, Int32 maxLen,
                              Int32 alphaSize) {
  // perm: the symbols in canonical order.
  Int32 pp = 0;
  for (Int32 i = minLen; i <= maxLen; i++)
    for (Int32 j = 0; j < alphaSize; j++)
      if (length[j] == i) perm[pp++] = j;

  // base[i] = number of symbols shorter than i (count, then prefix sum).
  for (Int32 i = 0; i < VQ_MAX_CODE_LEN; i++) base[i] = 0;
  for (Int32 j = 0; j < alphaSize; j++) base[length[j] + 1]++;
  for (Int32 i = 1; i < VQ_MAX_CODE_LEN; i++) base[i] += base[i - 1];

  // limit[i] = largest code value of length i.
  for (Int32 i = 0; i < VQ_MAX_CODE_LEN; i++) limit[i] = 0;
  Int32 vec = 0;
  for (Int32 i = minLen; i <= maxLen; i++) {
    vec += base[i + 1] - base[i];
    limit[i] = vec - 1;
    vec <<= 1;
  }

  // Turn base[i] into the offset that maps a code value v of length i to
  // its index in perm: v - base[i].  The first code of length i is
  // (limit[i-1] + 1) * 2 and lands at index (count of shorter symbols).
  // base[minLen] stays 0, the count of symbols shorter than minLen.
  for (Int32 i = minLen + 1; i <= maxLen; i++)
    base[i] = ((limit[i - 1] + 1) << 1) - base[i];
}
