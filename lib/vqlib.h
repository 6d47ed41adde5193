/*
 * vqlib.h -- the public interface of libvqpak, a lossless block-sorting
 * compressor.
 *
 * This header is plain C (it also compiles as C++); every function here has
 * C linkage, reports its outcome as an integer result code and never throws.
 *
 * Four ways in, from the lowest level up:
 *
 *   1. The stream interface (VQX_vqCompress*, VQX_vqDecompress*): the caller
 *      owns a vq_stream record, points it at input and output buffers of any
 *      size and calls repeatedly.  Both directions stop and resume anywhere.
 *   2. The buffered file interface (VQX_vqWrite*, VQX_vqRead*): compress
 *      into, or decompress from, a FILE* the caller has opened.
 *   3. The one-shot calls (VQX_vqBuffToBuff*): one memory buffer to another.
 *   4. The handle interface (VQX_vqopen ... VQX_vqerror): a small file-like
 *      API opened by path or descriptor.
 *
 * Compression can use several threads (VQX_vqCompressSetThreads and the
 * *Threads variants of the file and one-shot calls); the compressed bytes
 * are the same at every thread count.
 *
 * Contracts shared by every stream call:
 *   - A vq_stream must not be copied or moved between its init call and its
 *     end call: the library keeps a back-pointer and refuses a moved record
 *     with VQ_PARAM_ERROR.
 *   - All memory of a stream is taken through vqalloc/vqfree (null means the
 *     standard allocator) at initialisation, and released by the end call;
 *     a compression stream with threads takes its further block workspaces
 *     as it goes (see VQX_vqCompressSetThreads).
 *   - One stream is driven by one thread at a time; different streams are
 *     independent (the library has no writable global state: the one
 *     value it keeps, the processor's features, is set once on first use,
 *     safely from any thread, and is constant after).
 *   - Initialising a record again without ending it first leaks the state
 *     it held: the init calls cannot tell a live record from uninitialised
 *     memory, so they never look at what the record pointed to before.
 *   - A record of one direction handed to a call of the other (a
 *     compression record to VQX_vqDecompress, say) is refused with
 *     VQ_PARAM_ERROR and left as it was.
 *   - After an error.  A call refused with VQ_PARAM_ERROR or
 *     VQ_SEQUENCE_ERROR changed nothing: the stream goes on as if it had
 *     not been made.  Any other error is the stream's last word: every
 *     later VQX_vqDecompress returns the same code and neither reads nor
 *     writes a byte, on every decoder; every later VQX_vqCompress of a
 *     stream with threads returns its VQ_MEM_ERROR again.  The end call
 *     still releases everything, and is the only useful call left.
 */
#ifndef VQLIB_H
#define VQLIB_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VQ_BUILDING_LIBRARY) && defined(__GNUC__)
#define VQ_API __attribute__((visibility("default")))
#else
#define VQ_API
#endif

/* Byte counts and bit positions beyond 4 GiB need a 64-bit type.  C89 has
 * none; `long long` is the one every compiler of this platform accepts as
 * an extension there.  A strict C89 (or C++98) client compiling with
 * -pedantic would get a warning for each of them, so they are declared with
 * that one warning off; the client's own code keeps it, as this is undone
 * at the end of the header. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlong-long"
#endif

/* ---- Version ------------------------------------------------------------- */

/* The library's version as numbers, for compile-time checks.
 * VQ_VERSION_NUMBER grows with every release (major * 10000 + minor * 100 +
 * patch), so `#if VQ_VERSION_NUMBER >= 10100` asks for 1.1.0 or later.  The
 * library's own text is VQX_vqlibVersion(). */
#define VQ_VERSION_MAJOR 1
#define VQ_VERSION_MINOR 0
#define VQ_VERSION_PATCH 0
#define VQ_VERSION_NUMBER \
  (VQ_VERSION_MAJOR * 10000 + VQ_VERSION_MINOR * 100 + VQ_VERSION_PATCH)

/* ---- Result codes ------------------------------------------------------ */

/* Non-negative codes are successes, negative ones errors.  VQX_vqResultName
 * gives each one's name as text. */
#define VQ_OK 0            /* done; a decoder: more input or output space needed */
#define VQ_RUN_OK 1        /* VQX_vqCompress(VQ_RUN): input taken, call again */
#define VQ_FLUSH_OK 2      /* a flush is under way: call VQ_FLUSH again */
#define VQ_FINISH_OK 3     /* a finish is under way: call VQ_FINISH again */
#define VQ_STREAM_END 4    /* the stream is complete (a decoder: both CRCs
                              verified) */
#define VQ_SEQUENCE_ERROR (-1) /* a call out of order (changed nothing) */
#define VQ_PARAM_ERROR (-2)    /* a bad argument or record (changed nothing) */
#define VQ_MEM_ERROR (-3)      /* vqalloc (or a thread start) failed */
#define VQ_DATA_ERROR (-4)     /* the compressed data are damaged: a bad
                                  field, code or CRC */
#define VQ_DATA_ERROR_MAGIC (-5) /* the input does not start as a stream */
#define VQ_IO_ERROR (-6)       /* the FILE* of a buffered call failed */
#define VQ_UNEXPECTED_EOF (-7) /* the input ended inside a stream */
#define VQ_OUTBUFF_FULL (-8)   /* a one-shot destination is too small */
#define VQ_CONFIG_ERROR (-9)   /* the library was built wrongly for this
                                  machine (type sizes) */

/* ---- Compression actions (second argument of VQX_vqCompress) ----------- */

#define VQ_RUN 0
#define VQ_FLUSH 1
#define VQ_FINISH 2

/* Most bytes a buffered reader can be handed at open or hand back at the
 * end of a stream (see VQX_vqReadOpen / VQX_vqReadGetUnused). */
#define VQ_MAX_UNUSED 5000

/* ---- The stream record ------------------------------------------------- */

/*
 * The byte totals are 64-bit counts kept as two 32-bit halves; they are set
 * to 0 by the init calls and only ever grow.  next_in/avail_in and
 * next_out/avail_out are advanced by the library as it consumes and produces.
 */
typedef struct {
  char *next_in;
  unsigned int avail_in;
  unsigned int total_in_lo32;
  unsigned int total_in_hi32;

  char *next_out;
  unsigned int avail_out;
  unsigned int total_out_lo32;
  unsigned int total_out_hi32;

  void *state; /* private; null before init and after the end call */

  /* Allocation hooks.  The library always asks for `items` bytes with
   * `size` 1.  Null at init means the standard allocator; `opaque` is
   * passed unchanged to both. */
  void *(*vqalloc)(void *opaque, int items, int size);
  void (*vqfree)(void *opaque, void *addr);
  void *opaque;
} vq_stream;

/* ---- Stream interface: compression ------------------------------------- */

/* blockSize100k 1..9 (blocks of up to 100000 * level bytes), verbosity 0..4
 * (progress lines on stderr), workFactor 0..250 (0 means 30; effort of the
 * fast sort before it falls back to the repetition-proof one).
 * Returns VQ_OK, VQ_PARAM_ERROR, VQ_MEM_ERROR or VQ_CONFIG_ERROR. */
VQ_API int VQX_vqCompressInit(vq_stream *strm, int blockSize100k,
                              int verbosity, int workFactor);

/* action VQ_RUN, VQ_FLUSH or VQ_FINISH.  Returns VQ_RUN_OK, VQ_FLUSH_OK,
 * VQ_FINISH_OK, VQ_STREAM_END or an error.  A flush or finish fixes the
 * number of input bytes belonging to it (avail_in at the first such call);
 * the caller must present exactly those bytes until it completes. */
VQ_API int VQX_vqCompress(vq_stream *strm, int action);

/* Releases everything; allowed at any time (unfinished output is dropped).
 * On a stream with threads, blocks being coded are finished and the
 * threads joined before it returns. */
VQ_API int VQX_vqCompressEnd(vq_stream *strm);

/* Compresses with n threads: n >= 2 workers sort and code whole blocks
 * while the calling thread takes input, cuts blocks and hands out the coded
 * bytes in order.  n == 0 means every core the process may run on (its CPU
 * affinity); n == 1 is the single-threaded stream, as if this were never
 * called; more than 256 counts as 256.  Allowed after VQX_vqCompressInit
 * and before the first VQX_vqCompress; the last such call decides.
 * Returns VQ_OK, VQ_PARAM_ERROR (no live stream, or n < 0),
 * VQ_SEQUENCE_ERROR (a VQX_vqCompress call has been made) or VQ_MEM_ERROR.
 *
 * Output: byte-identical to the single-threaded stream for every input,
 * level, work factor, flush point and call size.  VQX_vqCompress keeps its
 * contract: VQ_RUN takes all the input unless the output space runs out
 * (so it may return before the blocks it took are coded); VQ_FLUSH and
 * VQ_FINISH complete only when every byte up to their point is coded and
 * handed out.  A call waits for a worker only when nothing else can move.
 *
 * Verbosity 2 and above prints per-block lines as blocks are coded; to keep
 * them in block order such a stream stays single-threaded.
 *
 * Memory: at most n + 2 blocks are in flight at level 9 (one being
 * gathered, up to n being coded, the rest waiting their turn to be coded or
 * handed out), each in a workspace of its own of about
 * (0.8 x blockSize100k + 0.32) MB: 1.1 MB at level 1, 4.3 MB at level 5,
 * 7.5 MB at level 9.  Smaller levels keep up to 4n + 2 blocks in flight,
 * as many as fit in the memory of n + 2 level-9 workspaces (at 15 threads:
 * 62 at levels 1 and 2, 36 at level 4, 29 at level 5, 19 at level 8).  So that one slow
 * block does not hold the workers up, up to 2n more blocks that are coded
 * but not yet handed out wait as their coded bytes alone, in one arena of
 * 2n chunks of about 0.11 x blockSize100k MB, taken when a block first
 * needs a workspace after all of them exist: at level 9 about 9.5 MB per
 * thread in all.  The first workspace is the one VQX_vqCompressInit took;
 * the others and the arena are taken through vqalloc by the calling thread
 * when a block first needs them (the worker threads never call the
 * allocator), so a short stream takes only what it uses.  Once VQ_FINISH
 * has taken the last input, each workspace but the first goes back through
 * vqfree as soon as no block needs it, and the arena when the last block
 * is out.  If one cannot be had, or no thread can be started, that
 * VQX_vqCompress call and every later one return VQ_MEM_ERROR;
 * VQX_vqCompressEnd still releases everything.  The threads themselves
 * (stacks, bookkeeping) are the system's, outside vqalloc.
 * VQX_vqStreamMemory gives the most to the byte, for the count and level. */
VQ_API int VQX_vqCompressSetThreads(vq_stream *strm, int n);

/* Asks for the smallest output this encoder can make (on 1) or the default
 * (on 0, as without the call), on a stream between VQX_vqCompressInit and
 * its first VQX_vqCompress call; the last such call decides.  Either way
 * the stream is one that every reader of the format takes.
 *
 * The stream is then cut where the default stream is cut, but each such
 * stretch of input may go out as several smaller blocks, and each block's
 * coding tables are chosen by trial: the stretch is coded both ways and
 * the one with fewer bits is kept, so no stream is larger than the
 * default's.  On mixed data about 2.5 % smaller (an eighth on machine
 * code), for about 2.4 times the default's compression time;
 * decompression is as fast.  The output depends only on the input, the level, the work factor
 * and the flush points: the same at every thread count (threads code the
 * trials side by side).
 *
 * Memory: the first call with on = 1 takes a second workspace through
 * vqalloc (the size of the stream's own), and three output buffers of
 * about (3.4 x blockSize100k + 4.7) x 100 kB together (3.5 MB at level
 * 9); a threaded stream takes the same again per block workspace it uses,
 * and with its first block a workspace for n - 1 helpers (the idle
 * workers that code a running region's smaller blocks): 1.9 MB each at
 * levels 2 to 9, 1.1 MB at level 1, so 27 MB on 15 threads.
 * VQX_vqStreamMemory gives the total.  Returns VQ_OK, VQ_PARAM_ERROR (no live
 * compression stream, or on not 0 or 1), VQ_SEQUENCE_ERROR (the stream
 * has compressed already) or VQ_MEM_ERROR (the stream stays usable, in
 * the default mode). */
VQ_API int VQX_vqCompressSetExtreme(vq_stream *strm, int on);

/* ---- Stream interface: decompression ----------------------------------- */

/* verbosity 0..4; small 0 (fast, 4 bytes per block position) or 1 (low
 * memory, 2.5 bytes per position, about half as fast).
 *
 * Memory, for a stream of level L (100000 x L block positions): the
 * positions' bytes above plus a record of at most 80 kB, so at most
 * 4 x 100000 x L + 80 kB fast (3.68 MB at level 9) and
 * 2.5 x 100000 x L + 80 kB low-memory (2.33 MB at level 9: the "at most
 * 2500k" of the program's -s).  The record is taken here and the rest when
 * the stream header (or VQX_vqDecompressStartAt) gives the level, all
 * through vqalloc, and everything is kept until the end call: nothing is
 * allocated or released per block.  VQX_vqDecompressLend takes 64 kB
 * more.  A stream that called VQX_vqDecompressSetThreads takes what that
 * call states; VQX_vqStreamMemory gives the figure of either. */
VQ_API int VQX_vqDecompressInit(vq_stream *strm, int verbosity, int small);

/* Returns VQ_OK (needs more input or more output space), VQ_STREAM_END (end
 * of stream reached and both CRCs verified) or an error.  Bytes after the
 * end of the stream are left in next_in/avail_in. */
VQ_API int VQX_vqDecompress(vq_stream *strm);

/* Decompresses with n worker threads (0: as many as the process may use,
 * at most 64); call after VQX_vqDecompressInit and before the first
 * VQX_vqDecompress, else VQ_SEQUENCE_ERROR.  n == 1 decodes in the calling
 * thread.  On a machine of 12 or more cores, an n that would fill them
 * all runs one worker fewer: the calling thread, which hands out every
 * block, then has a core of its own (which decodes faster).  Blocks that
 * span less than 4 kB of input are decoded by the calling thread, where
 * handing them to a worker would cost more than decoding them, so a
 * stream made only of such blocks starts no worker at all.
 * Returns VQ_OK, VQ_PARAM_ERROR, VQ_SEQUENCE_ERROR or VQ_MEM_ERROR.
 *
 * Output: such a stream writes a block's bytes only after its CRC has
 * been verified, so on damaged input it may stop earlier than one that
 * never called this, with the same result code; otherwise output, result
 * codes and input consumed are the same.  A worker also expands the block
 * it decoded, and when a call's output room holds such a block whole, a
 * worker copies it there while the calling thread goes on: the call
 * returns only once every byte it counts out is in place.  After an error
 * every later call returns it again.
 *
 * Input: input beyond what a call consumed is copied ahead, and must be
 * presented again unchanged at next_in (as the stream contract asks
 * anyway).
 *
 * Memory, with L the stream's level: at n == 1, at most 5 x 100000 x L
 * bytes plus 256 kB (4.76 MB at level 9): the transform vector, a buffer
 * of the block's bytes (the vector then holds the block until it is
 * written, with its run positions), a 64 kB input window and two records;
 * nothing else, however long the stream.  With workers, about 2.3 x L MB
 * for the stream (the calling thread's own parser and held block, the
 * input window's first size, two held blocks and two job inputs beyond
 * the workers'), plus up to 1.5 x L MB per worker (its transform vector,
 * three held blocks, one job input, its share of the input window; level
 * 9 with 15 workers: up to about 225 MB; the level-9 corpus of 26.8 MB
 * took 142 MB, 88 MB of it touched, on 14 workers).  Each buffer is taken
 * once and kept until the end call, so a stream allocates nothing per
 * block.  The per-worker part is taken as the stream shows it is needed
 * -- a worker only when a block waits for one -- so a stream of one block
 * costs about what one worker does at any count, and a failed allocation
 * mid-stream ends it with VQ_MEM_ERROR.  A lending call may take 64 kB on
 * top of these figures (see VQX_vqDecompressLend); VQX_vqStreamMemory
 * gives the most for the stream's own worker count and level.
 *
 * Sequential streams: those opened with small == 1 or verbosity >= 2 stay
 * sequential (the call returns VQ_OK), in the memory of
 * VQX_vqDecompressInit and with per-block lines in order; they too write a
 * block's bytes only after its CRC has been verified, by walking each
 * decoded block twice: once to check its CRC, writing nothing, and once to
 * write it.  On a damaged block such a stream returns VQ_DATA_ERROR (the
 * code the plain stream returns at the block's end) having written none
 * of its bytes and taken the input the plain stream takes, and every later
 * call returns it again; otherwise output, result codes and input consumed
 * are the plain stream's at every call size.  A stream that never called
 * this writes each block as it decodes it and checks the CRC at the
 * block's end. */
VQ_API int VQX_vqDecompressSetThreads(vq_stream *strm, int n);

/* VQX_vqDecompress without the copy into the caller's buffer: instead of
 * writing to next_out (which it neither reads nor changes), the call lends
 * the caller the next decoded bytes where the decoder holds them, *buf and
 * *len, valid until the next call on the stream (this one, the other
 * stream calls, or VQX_vqDecompressEnd).  Input is taken as by
 * VQX_vqDecompress, and the bytes, result codes and totals add up to what
 * VQX_vqDecompress calls give: a call returns VQ_OK with bytes, or needing
 * input (*len == 0), VQ_STREAM_END, or an error, which every later call
 * returns again.  A stream that called VQX_vqDecompressSetThreads (and is
 * not low-memory or verbose) lends a block a worker decoded in one piece,
 * and other blocks 64 kB at a time; every byte it lends was checked, and
 * it never lends bytes with an error.  Any other stream decodes into a
 * 64 kB buffer of its own, taken through vqalloc at the first call
 * (VQ_MEM_ERROR if it cannot be had), and lends what a VQX_vqDecompress
 * call with that much room would have written, with that call's result
 * (VQ_STREAM_END or an error may then come with bytes).  A threaded stream
 * takes a 64 kB buffer the first time it lends bytes of a block it holds
 * unexpanded.  Calls with and without lending may be mixed on a stream.
 * Returns as VQX_vqDecompress, or VQ_PARAM_ERROR (no live decompression
 * stream, or a null buf or len). */
VQ_API int VQX_vqDecompressLend(vq_stream *strm, const char **buf, unsigned int *len);

/* Joined streams.  After VQX_vqDecompress returned VQ_STREAM_END, readies
 * the record for the next stream of the same input, which starts at the
 * byte the last call left at next_in: exactly as VQX_vqDecompressEnd, then
 * VQX_vqDecompressInit with the same verbosity and small flag, then
 * VQX_vqDecompressSetThreads with the same count would (output, result
 * codes, input consumed; the byte totals start again from 0), except that
 * the record keeps its memory and threads, and a threaded stream keeps the
 * input it already copied ahead (which the caller presents again at next_in
 * anyway) with the blocks it found and decoded there.  So a run of many
 * short streams costs what one stream of the same blocks does: no
 * allocation, thread start or copy per stream.  A stream whose level
 * differs from the last one's takes new level-sized buffers, once.
 * Returns VQ_OK, VQ_PARAM_ERROR (no live decompression stream) or
 * VQ_SEQUENCE_ERROR (the last call did not return VQ_STREAM_END; the
 * stream is left as it was). */
VQ_API int VQX_vqDecompressNext(vq_stream *strm);

VQ_API int VQX_vqDecompressEnd(vq_stream *strm);

/* ---- Stream interface: memory ------------------------------------------ */

/* *most: the most bytes the live stream (either direction) can hold
 * through its vqalloc at once, with its settings as they stand now: the
 * direction, level, small flag, thread count and extreme mode, so that a
 * caller can check a budget right after the init call and
 * VQX_vqCompressSetThreads, VQX_vqCompressSetExtreme,
 * VQX_vqDecompressSetThreads or VQX_vqDecompressStartAt, before the first
 * stream call.  A decompression stream whose level is not known yet (its
 * header not read, or a joined stream's not yet) counts level 9.
 *
 * Counted: everything the stream takes through vqalloc, whether it takes
 * it at once or as it goes -- every workspace and the park arena of a
 * threaded compressor, every worker's parser, held blocks, job inputs
 * and the input window at its largest (the old and the new window while
 * it grows) of a threaded decoder, the trial coder of an extreme stream
 * (per workspace), and the 64 kB VQX_vqDecompressLend takes.  A stream
 * reaches the figure only when it uses all of that: a long stream at one
 * thread does; a threaded decoder reaches it only when every worker is
 * kept busy.  Not counted: the threads' stacks and the system's own
 * bookkeeping (of threads, and of the allocator behind vqalloc), and the
 * buffers the file and handle interfaces take from the standard allocator
 * around their stream.  The figure may change with those settings, and
 * when a decompression stream learns its level.
 * Returns VQ_OK, or VQ_PARAM_ERROR (no live stream, or most null). */
VQ_API int VQX_vqStreamMemory(vq_stream *strm, unsigned long long *most);

/* Worked example: the two loops a stream caller writes, one FILE to
 * another.  The record is zeroed before its init call, so that its
 * allocation hooks are null (the standard allocator) and nothing stale is
 * left in it; the loops then only move next_in/avail_in and
 * next_out/avail_out.  The test suite compiles and runs the code between
 * the example markers exactly as it stands here.
 *
 * example begin
 *   #include <stdio.h>
 *   #include <string.h>
 *   #include <vqlib.h>
 *
 *   // Compresses all of `in` into one stream on `out`.
 *   // Returns VQ_OK, VQ_IO_ERROR or the library's error.
 *   int compress_file(FILE *in, FILE *out, int level)
 *   {
 *     char inbuf[16384], outbuf[16384];
 *     vq_stream strm;
 *     int action = VQ_RUN;
 *     int rc;
 *
 *     memset(&strm, 0, sizeof strm);
 *     rc = VQX_vqCompressInit(&strm, level, 0, 0);
 *     if (rc != VQ_OK) return rc;
 *     do {
 *       size_t have;
 *       // Refill only once the last piece is taken; after VQ_FINISH the
 *       // bytes still at next_in belong to the finish and stay as they are.
 *       if (strm.avail_in == 0 && action == VQ_RUN) {
 *         size_t n = fread(inbuf, 1, sizeof inbuf, in);
 *         if (ferror(in)) { rc = VQ_IO_ERROR; break; }
 *         strm.next_in = inbuf;
 *         strm.avail_in = (unsigned int)n;
 *         if (feof(in)) action = VQ_FINISH;
 *       }
 *       strm.next_out = outbuf;
 *       strm.avail_out = sizeof outbuf;
 *       rc = VQX_vqCompress(&strm, action);
 *       if (rc < 0) break;
 *       have = sizeof outbuf - strm.avail_out;
 *       if (fwrite(outbuf, 1, have, out) != have) { rc = VQ_IO_ERROR; break; }
 *     } while (rc != VQ_STREAM_END);
 *     VQX_vqCompressEnd(&strm);
 *     return rc == VQ_STREAM_END ? VQ_OK : rc;
 *   }
 *
 *   // Decompresses the stream at the start of `in` onto `out`.  Bytes after
 *   // its end are left at strm.next_in; VQX_vqDecompressNext goes on with a
 *   // stream joined behind it.  Returns VQ_OK, VQ_IO_ERROR,
 *   // VQ_UNEXPECTED_EOF (the input ends inside the stream) or the
 *   // library's error (VQ_DATA_ERROR for damage, VQ_DATA_ERROR_MAGIC when
 *   // `in` is not a compressed stream at all).
 *   int decompress_file(FILE *in, FILE *out)
 *   {
 *     char inbuf[16384], outbuf[16384];
 *     vq_stream strm;
 *     int wants_input = 1;
 *     int rc;
 *
 *     memset(&strm, 0, sizeof strm);
 *     rc = VQX_vqDecompressInit(&strm, 0, 0);
 *     if (rc != VQ_OK) return rc;
 *     do {
 *       size_t have;
 *       // A call that filled the output may hold more of its block, so it
 *       // is called again before the end of the input counts as truncation.
 *       if (strm.avail_in == 0 && wants_input) {
 *         size_t n = fread(inbuf, 1, sizeof inbuf, in);
 *         if (ferror(in)) { rc = VQ_IO_ERROR; break; }
 *         if (n == 0) { rc = VQ_UNEXPECTED_EOF; break; }
 *         strm.next_in = inbuf;
 *         strm.avail_in = (unsigned int)n;
 *       }
 *       strm.next_out = outbuf;
 *       strm.avail_out = sizeof outbuf;
 *       rc = VQX_vqDecompress(&strm);
 *       if (rc < 0) break;
 *       have = sizeof outbuf - strm.avail_out;
 *       if (fwrite(outbuf, 1, have, out) != have) { rc = VQ_IO_ERROR; break; }
 *       wants_input = strm.avail_out > 0;
 *     } while (rc != VQ_STREAM_END);
 *     VQX_vqDecompressEnd(&strm);
 *     return rc == VQ_STREAM_END ? VQ_OK : rc;
 *   }
 * example end
 */

/* Restarting at a block.  A block-sorted stream cannot be decoded
 * backwards, but it can be decoded from any block start on, given what the
 * stream counted before it.  A reader that notes the marks of the blocks
 * it passes (VQX_vqDecompressBlockMark) can later start a fresh record at
 * one of them (VQX_vqDecompressStartAt) instead of at the stream's header:
 * going back then costs at most one block's decoding plus the distance
 * into it, not a decode from the start. */
typedef struct {
  unsigned long long bit; /* the block's first bit, counted from the top bit
                             of the stream's first byte (its header): the
                             first block of a stream is at bit 32 */
  unsigned long long out; /* the stream's decoded bytes before the block */
  unsigned int crc;       /* the CRCs of the blocks before it, folded as the
                             stream folds them (0 before the first) */
  unsigned int nblocks;   /* the blocks before it */
  int level;              /* the stream's level, 1..9 */
} vq_block_mark;

/* The mark of the block the output has most recently reached in the
 * stream being decoded: the block being written out, or, between blocks,
 * the last one written (its bytes reached the output; on a stream that
 * writes only verified blocks, they passed their CRC).  Counted in the
 * stream's own frame, also on a record started with VQX_vqDecompressStartAt.
 * Changes once per block, so a caller may ask after every call.  Returns
 * VQ_OK (*mark set), VQ_SEQUENCE_ERROR when the current stream has reached
 * no block yet (its header or first block is still being read, it has none,
 * or VQX_vqDecompressNext has just started it), or VQ_PARAM_ERROR (no live
 * decompression stream, or mark is null). */
VQ_API int VQX_vqDecompressBlockMark(vq_stream *strm, vq_block_mark *mark);

/* Starts the record's stream at the block `mark` names instead of at a
 * stream header.  Allowed once, after VQX_vqDecompressInit (and
 * VQX_vqDecompressSetThreads, if at all: calling it afterwards is
 * VQ_SEQUENCE_ERROR) and before the first VQX_vqDecompress.  The caller
 * then presents the stream's bytes from byte mark->bit / 8 on; the first
 * mark->bit % 8 bits of that byte are not read.  From there the record
 * decodes as the stream decoded from its header would from that block: the
 * same bytes (those from mark->out on), result codes and checks -- every
 * block's CRC, and at the end marker the stored combined CRC against
 * mark->crc folded with the CRCs of the blocks decoded here -- on the
 * sequential and the threaded decoder alike.  A mark that does not name a
 * block start gives what damaged data give (VQ_DATA_ERROR, with no bytes of
 * a block that fails its CRC on a stream that writes only verified blocks);
 * one with a wrong crc, VQ_DATA_ERROR at the end marker.  The byte totals
 * count from the first byte presented; VQX_vqDecompressNext goes on after
 * the stream's end as after any stream.  Takes the level's memory now, as
 * reading a header of that level would.  Returns VQ_OK, VQ_PARAM_ERROR (no
 * live decompression stream, mark null, level outside 1..9, bit below 32,
 * or nblocks 0 with bit, out or crc not those of a stream's first block),
 * VQ_SEQUENCE_ERROR (the record has been given input, or was started at a
 * block already) or VQ_MEM_ERROR. */
VQ_API int VQX_vqDecompressStartAt(vq_stream *strm, const vq_block_mark *mark);

/* ---- Buffered file interface -------------------------------------------- */

/* The handle type: an opaque record embedding one stream and a 5000-byte
 * staging buffer.  The FILE stays the caller's: nothing here opens or
 * closes it.  Every call reports through *vqerror (which may be null). */
typedef void VQFILE;

VQ_API VQFILE *VQX_vqWriteOpen(int *vqerror, FILE *f, int blockSize100k,
                               int verbosity, int workFactor);
/* As VQX_vqWriteOpen, compressing with `threads` threads (as for
 * VQX_vqCompressSetThreads: 0 all cores, 1 single-threaded; < 0 is
 * VQ_PARAM_ERROR).  With threads != 1 the handle stages up to 256 kB of
 * output per write to `f` instead of 5000 bytes. */
VQ_API VQFILE *VQX_vqWriteOpenThreads(int *vqerror, FILE *f, int blockSize100k,
                                      int verbosity, int workFactor,
                                      int threads);
/* VQX_vqCompressSetExtreme on the handle's stream, between the open and
 * the first VQX_vqWrite; *vqerror as that call returns (VQ_SEQUENCE_ERROR
 * also on a reading handle). */
VQ_API void VQX_vqWriteSetExtreme(int *vqerror, VQFILE *b, int on);
VQ_API void VQX_vqWrite(int *vqerror, VQFILE *b, const void *buf, int len);
/* Finishes the stream (last block and trailer), flushes the file and hands
 * out the byte totals; the handle is released on success.  With `abandon`
 * set, or when the previous call on the handle failed, nothing more is
 * written: the file then holds an unfinished stream even though the close
 * itself may report VQ_OK, so check the result of every VQX_vqWrite.  On an
 * I/O error the handle is kept; close it again with `abandon` set (after
 * clearerr on the file) to release it. */
VQ_API void VQX_vqWriteClose(int *vqerror, VQFILE *b, int abandon,
                             unsigned int *nbytes_in,
                             unsigned int *nbytes_out);
VQ_API void VQX_vqWriteClose64(int *vqerror, VQFILE *b, int abandon,
                               unsigned int *nbytes_in_lo32,
                               unsigned int *nbytes_in_hi32,
                               unsigned int *nbytes_out_lo32,
                               unsigned int *nbytes_out_hi32);

/* `unused`/`nUnused`: up to VQ_MAX_UNUSED bytes of compressed input that
 * were already read from `f` (for example the tail of a previous stream). */
VQ_API VQFILE *VQX_vqReadOpen(int *vqerror, FILE *f, int verbosity,
                              int small, const void *unused, int nUnused);
/* The same with `threads` decoding threads (as VQX_vqDecompressSetThreads;
 * 0: all available).  The handle reads ahead 64 kB, and once its stream
 * has blocks for workers up to (workers + 2) MB, a quarter of that per
 * file read, so the workers have blocks to decode; a stream that decodes
 * on the calling thread whatever the count (small, or verbosity >= 2)
 * reads 5000 bytes at a time, as VQX_vqReadOpen does.  `nUnused` may be
 * larger than VQ_MAX_UNUSED, and VQX_vqReadGetUnused on such a handle may
 * hand back that many bytes.  For the next stream of a file, prefer
 * VQX_vqReadNextStream on the same handle; a new handle needs this call
 * too.  A read may wait for the file to deliver such a quarter. */
VQ_API VQFILE *VQX_vqReadOpenThreads(int *vqerror, FILE *f, int verbosity,
                                     int small, const void *unused, int nUnused,
                                     int threads);
/* Bytes decoded into buf.  *vqerror: VQ_OK (buf is full, or more is to
 * come), VQ_STREAM_END (the stream ended within this call) or an error,
 * with 0 bytes.  A handle opened with VQX_vqReadOpenThreads writes a
 * block's bytes only once its CRC has been verified, so every byte it
 * writes is good: a call of such a handle that meets an error after it
 * has written bytes hands those out with VQ_OK, and the error comes with
 * the next call, as with every call after it.  So every verified byte
 * before damage reaches the caller. */
VQ_API int VQX_vqRead(int *vqerror, VQFILE *b, void *buf, int len);
/* VQX_vqRead without the copy: lends the next decoded bytes where the
 * stream holds them (see VQX_vqDecompressLend) and returns their count; *buf is valid until the next call on the handle.
 * *vqerror: VQ_OK with bytes (at least one), VQ_STREAM_END or an error with
 * none; a stream's last bytes come with VQ_OK and its end with the next
 * call.  As with VQX_vqRead, every verified byte before damage reaches the
 * caller, and the error comes with the call after them and every call
 * after it.  Reads and lending reads may be mixed on a handle. */
VQ_API int VQX_vqReadLend(int *vqerror, VQFILE *b, const void **buf);
/* After VQ_STREAM_END: the bytes read beyond the end of the stream.  They
 * live inside the handle, so copy them before VQX_vqReadClose. */
VQ_API void VQX_vqReadGetUnused(int *vqerror, VQFILE *b, void **unused,
                                int *nUnused);
/* After VQ_STREAM_END: goes on with the next stream joined to it in the
 * same file, starting from the bytes read beyond the end of the last one
 * (VQX_vqReadGetUnused tells whether there are any; check for the end of
 * the file before calling this when there are none).  The handle keeps its
 * buffers and the stream its memory and threads (see
 * VQX_vqDecompressNext), so a file of many short streams costs what one
 * stream of the same blocks does.  *vqerror: VQ_OK, VQ_PARAM_ERROR or
 * VQ_SEQUENCE_ERROR (the last read did not end a stream). */
VQ_API void VQX_vqReadNextStream(int *vqerror, VQFILE *b);
VQ_API void VQX_vqReadClose(int *vqerror, VQFILE *b);

/* ---- One-shot calls ------------------------------------------------------ */

/* On entry *destLen is the capacity of dest; on VQ_OK it is the number of
 * bytes written.  VQ_OUTBUFF_FULL when dest is too small; a capacity of
 * VQX_vqCompressBound(sourceLen) is always enough. */
VQ_API int VQX_vqBuffToBuffCompress(char *dest, unsigned int *destLen,
                                    const char *source, unsigned int sourceLen,
                                    int blockSize100k, int verbosity,
                                    int workFactor);
/* As VQX_vqBuffToBuffCompress, with `threads` threads (as for
 * VQX_vqCompressSetThreads: 0 all cores, 1 single-threaded; < 0 is
 * VQ_PARAM_ERROR). */
VQ_API int VQX_vqBuffToBuffCompressThreads(char *dest, unsigned int *destLen,
                                           const char *source, unsigned int sourceLen,
                                           int blockSize100k, int verbosity,
                                           int workFactor, int threads);
/* Decompresses the first stream in source; bytes after it are ignored.
 * VQ_OUTBUFF_FULL when dest cannot hold the output; VQ_UNEXPECTED_EOF when
 * source ends before the stream does (also when dest is exactly full). */
VQ_API int VQX_vqBuffToBuffDecompress(char *dest, unsigned int *destLen,
                                      const char *source, unsigned int sourceLen,
                                      int small, int verbosity);
/* The same with `threads` decoding threads (as VQX_vqDecompressSetThreads;
 * 0: all available). */
VQ_API int VQX_vqBuffToBuffDecompressThreads(char *dest, unsigned int *destLen,
                                             const char *source, unsigned int sourceLen,
                                             int small, int verbosity, int threads);

/* The most bytes that compressing n bytes can produce, at any level, work
 * factor and call pattern without VQ_FLUSH (every flush may end a block
 * early, which costs at most one more block's overhead): n + n/64 + 1024.
 *
 * Where it comes from.  The stream's framing is 15 bytes at most (header,
 * end marker, combined CRC, padding).  A block holds at most 100000 x level
 * bytes and costs, besides its coded symbols, 50 bytes of fixed fields and
 * symbol map and the code-length tables (about 40 bytes per table for
 * byte-uniform data, at most 6 tables).  Its symbols number at most the
 * block's bytes plus one, and each table is a Huffman code built for
 * exactly the symbols coded with it, so on average a symbol costs no more
 * than under a complete code of 254 eight-bit and four nine-bit codes
 * (8.016 bits), plus its share of the selectors (at most 6 bits per 50
 * symbols, and in practice 1 to 3).  Incompressible input measures at
 * 0.5% (level 9) to 0.82% (level 1) above its size; n/64 is 1.56%, which
 * covers the symbols, selectors and tables of every block with room to
 * spare, and 1024 covers the framing and the tables of short inputs.
 * The tests check the bound on incompressible, adversarial and tiny
 * inputs at every level. */
VQ_API unsigned long long VQX_vqCompressBound(unsigned long long n);

/* The name of a result code, as spelled here without the "VQ_" prefix
 * ("OK", "RUN_OK", ..., "DATA_ERROR", "CONFIG_ERROR"); "UNKNOWN" for any
 * other value.  The text is static: never free it. */
VQ_API const char *VQX_vqResultName(int result);

/* ---- Handle interface ---------------------------------------------------- */

/* mode: "r" or "w", optionally a digit (block size level) and "s" (low
 * memory reading).  A null or empty path means stdin/stdout. */
VQ_API VQFILE *VQX_vqopen(const char *path, const char *mode);
VQ_API VQFILE *VQX_vqdopen(int fd, const char *mode);
/* Bytes read, 0 at the end of the stream, -1 on error. */
VQ_API int VQX_vqread(VQFILE *b, void *buf, int len);
/* len, or -1 on error. */
VQ_API int VQX_vqwrite(VQFILE *b, const void *buf, int len);
/* Does nothing and returns 0: data reach the file as blocks complete. */
VQ_API int VQX_vqflush(VQFILE *b);
/* Finishes a writer, closes the file unless it is stdin/stdout. */
VQ_API void VQX_vqclose(VQFILE *b);
/* The handle's last result (positive codes read as 0) and its name. */
VQ_API const char *VQX_vqerror(VQFILE *b, int *errnum);

/* ---- Block layer ----------------------------------------------------------
 *
 * The calls below split the work of one stream so that its blocks can be
 * coded, or decoded, anywhere and in any order, and put back together.
 * Compressing in pieces goes:
 *
 *   1. a cutter (VQX_vqCutterNew, VQX_vqCutterScan, VQX_vqCutterEnd) takes
 *      the whole input once, in pieces of any size, and names the point
 *      where each block starts -- the input stage alone, so it runs at the
 *      speed of memory, not of the coder;
 *   2. VQX_vqCodeRun codes the blocks between any two of those points,
 *      given only the input bytes between them, into a bit string;
 *   3. a join (VQX_vqJoinInit, VQX_vqJoinRun, VQX_vqJoinEnd) writes the
 *      stream around the runs, in order.
 *
 * The stream so made is byte-identical to the one the stream interface
 * makes from the same input, level and work factor.  Decoding in pieces:
 * VQX_vqFindBlocks lists where blocks may start, VQX_vqDecodeBlocks decodes
 * blocks from one such start on, with every check of the stream decoder.
 *
 * None of these calls keeps global state; the two records that live
 * across calls (vq_cutter, vq_join) are the caller's.  Memory goes through
 * a vq_allocator where a call takes any (null: the standard allocator).
 */

/* The caller's memory hooks, as in vq_stream. */
typedef struct {
  void *(*vqalloc)(void *opaque, int items, int size);
  void (*vqfree)(void *opaque, void *addr);
  void *opaque;
} vq_allocator;

/* A cut point: where a block starts.  The input stage codes runs of equal
 * bytes, and a run read when the block before filled up is not yet in any
 * block: it begins the next one.  So a block starts `run_length` bytes
 * (all equal to `run_byte`) before input offset `offset`, and those bytes
 * are the last ones read before the cut; `run_length` 0 means no run.
 * The cuts between blocks carry a run of one byte; an all-zero vq_cut is
 * the start of every input.  `final` is 0 for a
 * block's start and VQ_CUT_FINAL or VQ_CUT_FINAL_ONE_CALL for the end of
 * the input (see VQX_vqCutterNew). */
typedef struct {
  unsigned long long offset;
  int run_byte;   /* 0..255; ignored when run_length is 0 */
  int run_length; /* 0..255 */
  int final;
} vq_cut;

#define VQ_CUT_FINAL 1
#define VQ_CUT_FINAL_ONE_CALL 2

typedef struct vq_cutter vq_cutter;

/* A cutter for blocks of level blockSize100k (1..9).  `one_call` says which
 * stream the cuts must match where they differ, on an input that ends
 * exactly where a block fills: 0 for a stream given its input with VQ_RUN
 * and then finished (the vqpak program, the buffered file and handle
 * calls: such an input ends with a block of that block's pending run
 * alone), 1 for one VQ_FINISH call with all the input
 * (VQX_vqBuffToBuffCompress: the run goes into the full block).  Takes
 * the block array alone, about 100000 x blockSize100k bytes plus 52 kB
 * (0.95 MB at level 9), through `alloc`.  Returns VQ_OK, VQ_PARAM_ERROR
 * or VQ_MEM_ERROR; *cutter is set on VQ_OK only. */
VQ_API int VQX_vqCutterNew(vq_cutter **cutter, int blockSize100k, int one_call,
                           const vq_allocator *alloc);

/* Takes the next `len` bytes of the input at `buf` until a block fills.
 * *taken: the bytes taken; *found: 1 when a block start was found (it is
 * then in *cut, and the bytes after *taken are to be presented again),
 * else 0 (all `len` bytes taken).  Call again until *found is 0 to go on
 * with the next piece.  A one-call cutter whose piece ended exactly where
 * a block filled gives that cut with the next call that has bytes (with
 * *taken 0), as only then is it known not to be the input's end.  A call
 * with len 0 does nothing.  Memory use does not grow with the input.
 * Returns VQ_OK, VQ_PARAM_ERROR (null arguments) or VQ_SEQUENCE_ERROR
 * (after VQX_vqCutterEnd). */
VQ_API int VQX_vqCutterScan(vq_cutter *cutter, const char *buf, unsigned int len,
                            unsigned int *taken, vq_cut *cut, int *found);

/* The input has ended: *end is its end point.  Returns VQ_OK,
 * VQ_PARAM_ERROR or VQ_SEQUENCE_ERROR (called twice). */
VQ_API int VQX_vqCutterEnd(vq_cutter *cutter, vq_cut *end);

/* Releases a cutter (null is allowed). */
VQ_API void VQX_vqCutterFree(vq_cutter *cutter);

/* A coded run of blocks: `nbits` bits (the first bit is the top bit of the
 * first byte), `nblocks` blocks, and their CRCs folded as the stream folds
 * them, from 0. */
typedef struct {
  unsigned long long nbits;
  unsigned int nblocks;
  unsigned int crc;
} vq_run;

/* Codes the blocks from cut point `from` up to the later `to` (both from
 * one cutter of this level), at level blockSize100k and workFactor (as for
 * VQX_vqCompressInit).  `input` holds the blocks' bytes: the input from
 * from->offset - from->run_length (the carried run, which is checked
 * against them) to to->offset, so len = to->offset - from->offset +
 * from->run_length.  The bits go to dest (capacity destCap bytes;
 * VQX_vqCompressBound(len) is enough): exactly the bits the stream
 * interface writes for those blocks; *run describes them.  Runs from
 * consecutive cuts share the byte before each cut.  Takes the memory of
 * one compression stream through `alloc` for the length of the call.
 * Returns VQ_OK, VQ_PARAM_ERROR (a bad level or work factor, `from` is an
 * end point, len does not match the offsets, the carried run is not the
 * input's, or the input does not lead from `from` to `to`: the cuts are
 * out of order, not of this level or not where blocks start),
 * VQ_OUTBUFF_FULL or VQ_MEM_ERROR. */
VQ_API int VQX_vqCodeRun(const char *input, unsigned long long len, const vq_cut *from,
                         const vq_cut *to, int blockSize100k, int workFactor,
                         const vq_allocator *alloc, unsigned char *dest,
                         unsigned long long destCap, vq_run *run);

/* The record of a join; its fields are private to the join calls. */
typedef struct {
  int level;
  int stage;
  unsigned int crc;
  unsigned int pending;  /* bits not yet written, left-aligned */
  int npending;
} vq_join;

/* Starts a stream of level blockSize100k: its header, 4 bytes, goes to
 * dest.  On entry *destLen is the capacity of dest, on return the bytes
 * written; the same for the other two join calls.  Returns VQ_OK,
 * VQ_PARAM_ERROR or VQ_OUTBUFF_FULL. */
VQ_API int VQX_vqJoinInit(vq_join *join, int blockSize100k, unsigned char *dest,
                          unsigned long long *destLen);
/* Appends a run made by VQX_vqCodeRun (its bits, and its record), after
 * the runs before it.  Writes run->nbits / 8 + 1 bytes at most.  Returns
 * VQ_OK, VQ_PARAM_ERROR, VQ_SEQUENCE_ERROR (the join has ended) or
 * VQ_OUTBUFF_FULL (nothing written). */
VQ_API int VQX_vqJoinRun(vq_join *join, const unsigned char *bits, const vq_run *run,
                         unsigned char *dest, unsigned long long *destLen);
/* Ends the stream: end marker, combined CRC and padding, 11 bytes at most.
 * Returns VQ_OK, VQ_PARAM_ERROR, VQ_SEQUENCE_ERROR or VQ_OUTBUFF_FULL. */
VQ_API int VQX_vqJoinEnd(vq_join *join, unsigned char *dest, unsigned long long *destLen);

/* Where blocks may start in compressed bytes: every bit offset in
 * [fromBit, toBit) (bit 0 is the top bit of src[0]) where a 48-bit block
 * marker, or an end-of-stream marker, lies wholly inside src.  They are
 * candidates only, in increasing order: coded data may hold either pattern
 * by chance, and a block is real only where the one before it ended (or
 * right after a stream header).  bits[i] is the offset, kinds[i] (kinds
 * may be null) VQ_MARK_BLOCK or VQ_MARK_END.  Returns VQ_OK, VQ_PARAM_ERROR
 * or VQ_OUTBUFF_FULL (more than maxFound candidates: the first maxFound
 * are given, so scan again from bits[maxFound - 1] + 1). */
#define VQ_MARK_BLOCK 0
#define VQ_MARK_END 1
VQ_API int VQX_vqFindBlocks(const char *src, unsigned long long srcLen,
                            unsigned long long fromBit, unsigned long long toBit,
                            unsigned long long *bits, int *kinds, unsigned int maxFound,
                            unsigned int *nFound);

/* What VQX_vqDecodeBlocks decoded. */
typedef struct {
  unsigned long long end_bit; /* where the next block starts (after the end
                                 marker's CRC when stream_end is set) */
  unsigned int nblocks;       /* blocks decoded and verified */
  unsigned int crc;           /* their CRCs folded from 0, as in vq_run */
  int stream_end;             /* 1 when the end marker was reached */
  unsigned int stored_crc;    /* then: the combined CRC stored after it */
} vq_decoded;

/* Decodes the blocks of a stream of level blockSize100k (its header's
 * digit) from the one at bit startBit on, each next one where the last
 * ended, as long as it starts before endBit or until the end marker.
 * Every check of the stream decoder is made, and a block's bytes go to
 * dest only once its CRC has been verified.  fromStreamStart: 1 when
 * startBit is the stream's first block (right after its header); the
 * combined CRC is then checked at the end marker too.  Otherwise the
 * caller can check it: fold each range's crc as VQX_vqJoinRun folds runs
 * and compare with stored_crc.  On entry *destLen is the capacity of dest;
 * on return the bytes of the whole blocks decoded, which *info describes,
 * also after an error (bytes past *destLen are undefined).  Memory: about
 * 100000 x blockSize100k x 5.8 bytes plus 80 kB (5.3 MB at level 9)
 * through `alloc`, for the length of the call.
 * Returns VQ_OK; VQ_OUTBUFF_FULL (dest cannot hold the next block; call
 * again from info->end_bit); VQ_UNEXPECTED_EOF (src ends inside a block);
 * VQ_DATA_ERROR, VQ_DATA_ERROR_MAGIC or the other errors of
 * VQX_vqDecompress on a damaged block (startBit not at a block is one);
 * VQ_PARAM_ERROR or VQ_MEM_ERROR. */
VQ_API int VQX_vqDecodeBlocks(const char *src, unsigned long long srcLen, int blockSize100k,
                              unsigned long long startBit, unsigned long long endBit,
                              int fromStreamStart, const vq_allocator *alloc, char *dest,
                              unsigned long long *destLen, vq_decoded *info);

/* As VQX_vqDecodeBlocks, with every check, but the blocks' bytes are
 * counted, never written: *nbytes is the number of bytes of the whole
 * blocks decoded, which *info describes, also after an error.  A block may
 * stand for up to 51.8 times its 100000 x blockSize100k bytes (runs of 259
 * equal bytes take 5), 46.6 MB at level 9, so a caller that wants only to
 * verify or measure blocks would otherwise need that much room per call.
 * Memory, results and errors as for VQX_vqDecodeBlocks, except that
 * VQ_OUTBUFF_FULL cannot occur. */
VQ_API int VQX_vqCheckBlocks(const char *src, unsigned long long srcLen, int blockSize100k,
                             unsigned long long startBit, unsigned long long endBit,
                             int fromStreamStart, const vq_allocator *alloc,
                             unsigned long long *nbytes, vq_decoded *info);

/* ---- Version ------------------------------------------------------------- */

/* "version, release date" */
VQ_API const char *VQX_vqlibVersion(void);

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* VQLIB_H */
