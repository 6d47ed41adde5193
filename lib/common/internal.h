// internal.h -- what the library's sources share and callers never see: one
// include for the shared pieces, both state records and the library-wide
// internal entry points.
//
// Linkage: the VQX_ internal functions and the two format tables have C
// linkage and are exported by the shared library (benchmarks and tests time
// and probe the stages directly); they are no part of the public interface.
// Everything else the library defines is hidden.  The helpers declared in
// the `vq_internal` block at the end are visible only inside the static
// library, for unit tests.
#pragma once

#include "common/bit_reader.h"
#include "common/bit_writer.h"
#include "common/crc.h"
#include "common/format.h"
#include "common/rand_mask.h"
#include "common/types.h"
#include "common/workspace.h"
#include "decode/decoder_state.h"
#include "encode/encoder_state.h"
#include "encode/run_length.h"
#include "vqlib.h"

// ---- Library-wide internal functions (C linkage, exported) ---------------

extern "C" {
// block sorting: fills s->ptr and s->origPtr for s->nblock >= 1 bytes
VQ_API void VQX_blockSort(EState *s);

// block assembly: sorts, codes and bit-packs the gathered block
VQ_API void VQX_compressBlock(EState *s, Bool is_last_block);
VQ_API void VQX_bsInitWrite(EState *s);

// Huffman code construction
VQ_API void VQX_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize,
                                  Int32 maxLen);
VQ_API void VQX_hbAssignCodes(Int32 *code, UChar *length, Int32 minLen,
                              Int32 maxLen, Int32 alphaSize);
VQ_API void VQX_hbCreateDecodeTables(Int32 *limit, Int32 *base, Int32 *perm,
                                     UChar *length, Int32 minLen,
                                     Int32 maxLen, Int32 alphaSize);

// block decoder
VQ_API Int32 VQX_indexIntoF(Int32 indx, Int32 *cftab);
VQ_API Int32 VQX_decompress(DState *s);
}

// ---- Stage entry points (hidden; for the unit tests of the static build) --
//
// These are the private steps of the block encoder.  They have internal
// names and hidden visibility, so the shared library does not export them,
// but the static library lets tests drive one stage at a time.
namespace vq_internal {
// bit writer
void bs_put_bits(EState *s, Int32 n, UInt32 v);
void bs_put_u32(EState *s, UInt32 u);
void bs_put_u8(EState *s, UChar c);
void bs_finish(EState *s);
// move-to-front and zero-run coding
void make_maps_e(EState *s);
void generate_mtf_values(EState *s);
// one chosen path (the portable 16-byte one runs everywhere), so tests
// cover every path this machine can run, not only the one it takes; false
// (and nothing done) where the processor lacks it
enum class MtfPath { kPortable, kWide, kRegisters };
bool generate_mtf_values_on(MtfPath path, EState *s);
// the path generate_mtf_values takes here, as the feature override leaves it
MtfPath chosen_mtf_path();
// table selection and transmission
void send_mtf_values(EState *s);
// Huffman code lengths, the same as VQX_hbMakeCodeLengths gives, faster
void make_code_lengths(UChar *len, const Int32 *freq, Int32 alphaSize, Int32 maxLen);
// the same for count <= kMaxTogether tables over one alphabet at once
// (len[t] from freq[t]), faster than one at a time
inline constexpr Int32 kMaxTogether = VQ_N_GROUPS;
void make_code_lengths_together(UChar *const *len, const Int32 *const *freq, Int32 count,
                                Int32 alphaSize, Int32 maxLen);
// the codes VQX_hbAssignCodes gives lengths len[0..alphaSize) (each 1..31),
// in one pass
void assign_codes(Int32 *code, const UChar *len, Int32 alphaSize);
// sorting stages
void fallback_sort(UInt32 *fmap, UInt32 *eclass, UInt32 *bhtab, Int32 nblock,
                   Int32 verb);
void main_sort(UInt32 *ptr, UChar *block, UInt16 *quadrant, UInt32 *ftab,
               Int32 nblock, Int32 verb, Int32 *budget);
Bool main_gt_u(UInt32 i1, UInt32 i2, UChar *block, UInt16 *quadrant,
               UInt32 nblock, Int32 *budget);
void main_simple_sort(UInt32 *ptr, UChar *block, UInt16 *quadrant, Int32 nblock,
                      Int32 lo, Int32 hi, Int32 d, Int32 *budget);
UChar med3(UChar a, UChar b, UChar c);
void main_qsort3(UInt32 *ptr, UChar *block, UInt16 *quadrant, Int32 nblock,
                 Int32 loSt, Int32 hiSt, Int32 dSt, Int32 *budget);
// decoder
void make_maps_d(DState *s);
// readies the parser for a stream started at a block of the given level
// (its marker next): VQ_OK or VQ_MEM_ERROR
Int32 decompress_start_at_block(DState *s, Int32 level);

// The bytes of the transform vector(s) a sequential decoder takes for a
// stream of the level, low-memory (small) or not.
std::size_t decoder_vector_bytes(Int32 level, Bool small);
// result-code names, indexed by the negated code (positive codes read as 0)
extern const char *const result_names[16];
} // namespace vq_internal

