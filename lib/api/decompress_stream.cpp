// decompress_stream.cpp -- the decompression stream: init, the loop that
// alternates between the block parser (decode/block_parser.cpp) and the
// inverse transform's walk (decode/inverse_transform.cpp) with the CRC
// checks between blocks, and end.
//
// A checked stream (DState::checkFirst) walks each block once to its end
// without writing before the walk that writes it, so that none of a block
// whose CRC fails reaches the caller.  The walk only reads the block's
// vector, so the second walk writes exactly the bytes the first one
// checked, and everything a caller sees -- bytes, result codes, input
// consumed, at every call size -- is the plain stream's, but for the bytes
// of a damaged block, which it never writes.
#include "api/stream_support.h"
#include "common/internal.h"
#include "decode/inverse_transform.h"
#include "mt/parallel_decode.h"

namespace {

// A stream's first block follows its 4-byte header.
constexpr UInt64 kFirstBlockBit = 32;

// What every stream starts from, the first of a record or a joined one
// after it: the parser at the stream header, nothing counted yet.
void begin_stream(DState *s) {
  vq_stream *strm = s->strm;
  s->state = VQ_X_MAGIC_1;
  s->br.reset();
  s->calculatedCombinedCRC = 0;
  s->currBlockNo = 0;
  s->streamEnded = False;
  s->failedWith = VQ_OK;
  s->blockCheck = BlockCheck::kUnchecked;
  s->markBaseBit = 0;
  s->markBaseOut = 0;
  s->parseBlockBit = kFirstBlockBit;
  s->hasReached = False;
  strm->total_in_lo32 = 0;
  strm->total_in_hi32 = 0;
  strm->total_out_lo32 = 0;
  strm->total_out_hi32 = 0;
}

} // namespace

extern "C" int VQX_vqDecompressInit(vq_stream *strm, int verbosity,
                                    int small) {
  if (!vq_config_ok()) return VQ_CONFIG_ERROR;
  if (strm == nullptr || !decompress_params_ok(small, verbosity))
    return VQ_PARAM_ERROR;
  install_default_allocator(strm);

  auto *s = static_cast<DState *>(vq_alloc(strm, sizeof(DState)));
  if (s == nullptr) return VQ_MEM_ERROR;
  s->strm = strm;
  s->direction = StreamDirection::kDecompress;
  strm->state = s;
  begin_stream(s);
  s->smallDecompress = static_cast<Bool>(small);
  s->literalDecode = False;
  s->symbolIsaLimit = kSymbolsAny;
  // the transform vector is sized by the level in the stream header, so the
  // decoder allocates it when it gets there
  s->ll4 = nullptr;
  s->ll16 = nullptr;
  s->tt = nullptr;
  s->walk_log = nullptr;
  s->lend_buf = nullptr;
  s->walkedByLanes = False;
  s->vectorLevel = 0;
  s->verbosity = verbosity;
  s->par = nullptr;
  s->checkFirst = False; // kept by VQX_vqDecompressNext, as the threads are
  return VQ_OK;
}

// Low-memory streams and chatty ones (verbosity >= 2 prints a line per
// block as it is parsed and written) stay on the sequential path; like the
// threaded decoder, it then writes only blocks whose CRC has been checked.
extern "C" int VQX_vqDecompressSetThreads(vq_stream *strm, int n) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr || n < 0) return VQ_PARAM_ERROR;
  if (s->state != VQ_X_MAGIC_1 || strm->total_in_lo32 != 0 ||
      strm->total_in_hi32 != 0 || vq_mt::parallel_started(s))
    return VQ_SEQUENCE_ERROR;
  if (s->smallDecompress || s->verbosity >= 2) {
    s->checkFirst = True;
    return VQ_OK;
  }
  vq_mt::parallel_destroy(s);
  return vq_mt::parallel_create(s, vq_mt::resolve_thread_count(n));
}

namespace {

UInt64 total_of(unsigned int lo, unsigned int hi) {
  return (static_cast<UInt64>(hi) << 32) | lo;
}

// Where the parser is, in the stream's bits: every byte taken but the bits
// of it not yet read.  Asked between blocks, where live >= 0.
UInt64 stream_bit(const DState *s) {
  const vq_stream *strm = s->strm;
  return s->markBaseBit + 8 * total_of(strm->total_in_lo32, strm->total_in_hi32) -
         static_cast<UInt64>(s->br.live);
}

// A block parsed and about to be written: the output has reached it.  The
// combined CRC and block count are those before it (the parser has
// counted the block itself already).
void note_reached_block(DState *s) {
  const vq_stream *strm = s->strm;
  s->reached.bit = s->parseBlockBit;
  s->reached.out = s->markBaseOut + total_of(strm->total_out_lo32, strm->total_out_hi32);
  s->reached.crc = s->calculatedCombinedCRC;
  s->reached.nblocks = static_cast<unsigned int>(s->currBlockNo - 1);
  s->reached.level = s->blockSize100k;
  s->hasReached = True;
}

// The block's CRCs at verbosity 3 and the end of its diagnostic line, which
// the block parser opened.
void report_block_crc(const DState *s, UInt32 calculated) {
  if (s->verbosity >= 3) VPrintf(" {0x%08x, 0x%08x}", s->storedBlockCRC, calculated);
  if (s->verbosity >= 2) VPrintf("]");
}

// A checked stream's block, when the output stage first meets it: walked
// once without writing, and its verdict kept for the rest of the block, so
// a call repeated after a failure writes nothing either.
Int32 check_before_output(DState *s) {
  if (s->blockCheck == BlockCheck::kUnchecked) {
    UInt32 crc = 0;
    const bool corrupt = check_block(s, &crc) != False;
    if (!corrupt) report_block_crc(s, crc);
    s->blockCheck = !corrupt && crc == s->storedBlockCRC ? BlockCheck::kPassed : BlockCheck::kFailed;
  }
  return s->blockCheck == BlockCheck::kPassed ? VQ_OK : VQ_DATA_ERROR;
}

Int32 decompress_sequential(DState *s) {
  // Alternate: the decoder runs until a block is ready (or input runs out),
  // the output stage writes it until the caller's space runs out.
  while (true) {
    if (s->state == VQ_X_IDLE) return VQ_SEQUENCE_ERROR;

    if (s->state == VQ_X_OUTPUT) {
      if (s->checkFirst) {
        const Int32 r = check_before_output(s);
        if (r != VQ_OK) return r;
      }
      if (walk_block(s)) return VQ_DATA_ERROR;
      if (!block_written(s)) return VQ_OK; // output space used up mid-block

      VQ_FINALISE_CRC(s->calculatedBlockCRC);
      // a checked block's line was finished when it was checked
      if (!s->checkFirst) report_block_crc(s, s->calculatedBlockCRC);
      if (s->calculatedBlockCRC != s->storedBlockCRC) return VQ_DATA_ERROR;
      s->calculatedCombinedCRC =
          crc_combine(s->calculatedCombinedCRC, s->calculatedBlockCRC);
      s->blockCheck = BlockCheck::kUnchecked;
      s->state = VQ_X_BLKHDR_1;
      s->parseBlockBit = stream_bit(s);
    }

    if (s->state >= VQ_X_MAGIC_1) {
      Int32 r = VQX_decompress(s);
      if (r == VQ_STREAM_END) {
        if (s->verbosity >= 3)
          VPrintf("\n    combined CRCs: stored = 0x%08x, computed = 0x%08x",
                  s->storedCombinedCRC, s->calculatedCombinedCRC);
        if (s->calculatedCombinedCRC != s->storedCombinedCRC)
          return VQ_DATA_ERROR;
        s->streamEnded = True;
        return r;
      }
      if (s->state != VQ_X_OUTPUT) return r;
      note_reached_block(s);
    }
  }

  VQX_vq__AssertH__fail(6001); // the loop above only ends by returning
}

} // namespace

// A sequence error (a call after the stream's end) changes nothing; any
// other failure is the stream's last word.
extern "C" int VQX_vqDecompress(vq_stream *strm) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;
  if (s->par != nullptr) return vq_mt::parallel_decompress(s);
  if (s->failedWith != VQ_OK) return s->failedWith;
  const Int32 r = decompress_sequential(s);
  if (r < 0 && r != VQ_SEQUENCE_ERROR) s->failedWith = r;
  return r;
}

namespace {

// What the sequential decoder lends per call: its output is written as it
// is decoded, so it is written into a buffer of the record's and lent
// from there, a read size at a time.
constexpr unsigned int kSequentialLend = 1u << 16;

} // namespace

// The threaded decoder lends its held blocks in place; the sequential one
// decodes into a buffer of its own, as a VQX_vqDecompress call with that
// much room would, and lends what it wrote.
extern "C" int VQX_vqDecompressLend(vq_stream *strm, const char **buf, unsigned int *len) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr || buf == nullptr || len == nullptr) return VQ_PARAM_ERROR;
  *buf = nullptr;
  *len = 0;
  if (s->par != nullptr) {
    const UChar *bytes = nullptr;
    std::size_t n = 0;
    const int r = vq_mt::parallel_lend(s, &bytes, &n);
    *buf = reinterpret_cast<const char *>(bytes);
    *len = static_cast<unsigned int>(n);
    return r;
  }
  if (s->lend_buf == nullptr) {
    s->lend_buf = static_cast<UChar *>(vq_alloc(strm, static_cast<Int32>(kSequentialLend)));
    if (s->lend_buf == nullptr) return VQ_MEM_ERROR;
  }
  char *const next_out = strm->next_out;
  const unsigned int avail_out = strm->avail_out;
  strm->next_out = reinterpret_cast<char *>(s->lend_buf);
  strm->avail_out = kSequentialLend;
  const int r = VQX_vqDecompress(strm);
  *len = kSequentialLend - strm->avail_out;
  *buf = *len > 0 ? reinterpret_cast<const char *>(s->lend_buf) : nullptr;
  strm->next_out = next_out;
  strm->avail_out = avail_out;
  return r;
}

// The level the stream's buffers are sized by: the one its header (or a
// start at a block) gave, or, before that is known, the largest, which
// also covers the buffers of a joined stream's level kept meanwhile.
Int32 level_for_memory(const DState *s) {
  if (s->par != nullptr) return vq_mt::parallel_level(s);
  const bool header_pending = s->state >= VQ_X_MAGIC_1 && s->state <= VQ_X_MAGIC_4;
  return s->vectorLevel != 0 && !header_pending ? s->vectorLevel : vq_format::kMaxLevel;
}

// The record, and the sequential decoder's vectors with the buffer a
// lending call takes, or the threaded decoder's memory.
std::size_t decompress_stream_memory(const DState *s) {
  const Int32 level = level_for_memory(s);
  if (s->par != nullptr) return sizeof(DState) + vq_mt::parallel_memory(s, level);
  return sizeof(DState) + vq_internal::decoder_vector_bytes(level, s->smallDecompress) +
         kSequentialLend;
}

// The record's memory (and a threaded stream's workers and look-ahead)
// stay; everything a stream counts starts again.
extern "C" int VQX_vqDecompressNext(vq_stream *strm) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;
  if (s->par != nullptr) {
    if (!vq_mt::parallel_next_stream(s)) return VQ_SEQUENCE_ERROR;
  } else if (!s->streamEnded) {
    return VQ_SEQUENCE_ERROR;
  }
  begin_stream(s);
  return VQ_OK;
}

extern "C" int VQX_vqDecompressBlockMark(vq_stream *strm, vq_block_mark *mark) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr || mark == nullptr) return VQ_PARAM_ERROR;
  if (s->par != nullptr) return vq_mt::parallel_block_mark(s, mark);
  if (!s->hasReached) return VQ_SEQUENCE_ERROR;
  *mark = s->reached;
  return VQ_OK;
}

namespace {

// A mark a stream could have given: a block after the header, and the
// first block only with nothing counted before it.  Whether a block really
// starts there is for the decoder to find out, as with any input.
bool mark_ok(const vq_block_mark *m) {
  // the parser counts blocks in an Int32
  if (m == nullptr || !level_ok(m->level) || m->bit < kFirstBlockBit ||
      m->nblocks > 0x7fffffffu)
    return false;
  const bool first = m->bit == kFirstBlockBit;
  return (m->nblocks == 0) == first && (!first || (m->out == 0 && m->crc == 0));
}

} // namespace

// The sequential decoder goes straight to the block's marker, with the
// stream's counts as they stood before the block; the threaded one starts
// its chain there.  Either way the record has taken no input yet: no
// header read (a vector exists only after one), nothing looked ahead.
extern "C" int VQX_vqDecompressStartAt(vq_stream *strm, const vq_block_mark *mark) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr || !mark_ok(mark)) return VQ_PARAM_ERROR;
  if (s->par != nullptr) return vq_mt::parallel_start_at(s, *mark);
  if (s->state != VQ_X_MAGIC_1 || s->vectorLevel != 0 || strm->total_in_lo32 != 0 ||
      strm->total_in_hi32 != 0)
    return VQ_SEQUENCE_ERROR;
  if (vq_internal::decompress_start_at_block(s, mark->level) != VQ_OK) {
    s->state = VQ_X_IDLE; // the record can only be ended
    return VQ_MEM_ERROR;
  }
  s->br.drop_first(static_cast<Int32>(mark->bit & 7));
  s->markBaseBit = mark->bit & ~UInt64{7};
  s->markBaseOut = mark->out;
  s->parseBlockBit = mark->bit;
  s->calculatedCombinedCRC = mark->crc;
  s->currBlockNo = static_cast<Int32>(mark->nblocks);
  return VQ_OK;
}

bool decompress_holds_output(vq_stream *strm) {
  DState *s = live_state<DState>(strm);
  // The output stage hands control back to the decoder in the same call as
  // soon as a block is fully written, so a stream that is still in the
  // output stage after a call has bytes the caller has not had yet.
  if (s != nullptr && s->par != nullptr) return vq_mt::parallel_holds_output(s);
  return s != nullptr && s->state == VQ_X_OUTPUT;
}

bool decompress_verifies_output(vq_stream *strm) {
  DState *s = live_state<DState>(strm);
  return s != nullptr && (s->par != nullptr || s->checkFirst);
}

bool decompress_wants_lookahead(vq_stream *strm) {
  DState *s = live_state<DState>(strm);
  return s != nullptr && s->par != nullptr && vq_mt::parallel_wants_lookahead(s);
}

extern "C" int VQX_vqDecompressEnd(vq_stream *strm) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;
  vq_mt::parallel_destroy(s);
  vq_free(strm, s->lend_buf);
  vq_free(strm, s->tt);
  vq_free(strm, s->ll16);
  vq_free(strm, s->ll4);
  vq_free(strm, s);
  strm->state = nullptr;
  return VQ_OK;
}