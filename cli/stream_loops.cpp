// stream_loops.cpp -- compress, decompress and test loops.
//
// Speed is the library's business: data move in 5000-byte chunks, the size
// of the library's own staging buffer, so no loop here adds copies that
// matter; only threaded compression reads larger chunks (see
// kThreadedReadChunk), and decoding writes the spans the library lends.  The progress line (progress.h) costs one clock read per chunk,
// and only on a terminal at verbosity 1.  Joined streams are decoded one
// after another through one reader, which goes on from the bytes it read
// beyond each stream's end, so no input byte is lost (or copied) at a
// boundary.
#include "stream_loops.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "durable_output.h"
#include "progress.h"
#include "span_writer.h"
#include "stats.h"
#include "vqlib.h"

namespace vqpak_cli {
namespace {

// Chunk size of every data loop; also the most bytes a reader hands back.
constexpr int kIoChunk = 5000;
static_assert(kIoChunk >= VQ_MAX_UNUSED, "unused-byte buffer too small");

// Read size when compressing on several threads.  There the calling thread
// feeds every worker, so its per-chunk costs (a read system call and a
// library call each) count: at 5000 bytes they were a fifth of its time.
// The output still leaves through the library's 5000-byte staging buffer.
constexpr std::size_t kThreadedReadChunk = std::size_t(1) << 18;

// Signature "VQh" and the block-size digit: every stream starts with these.
constexpr int kStreamHeaderLen = 4;

// Width of the verbose name column ("  NAME: ", padded to the longest
// name), after which the progress text stands.
int name_column(const RunState &run) {
  const int name = static_cast<int>(std::strlen(run.in_name));
  return 2 + std::max(name, run.longest_file_name) + 2;
}

// Spans at least this long skip the output stream's buffer.
constexpr std::size_t kDirectWrite = std::size_t(1) << 16;

// Writes a span the library lent.  A long one (a worker's whole block) goes
// to the descriptor directly, after what the stream has buffered: through
// the stream, the part that fills its buffer and the part behind its last
// whole buffer's worth are copied, about a quarter of each block, on the
// thread that every decoding worker waits on.
void write_span(std::FILE *out, const void *bytes, std::size_t n) {
  if (n < kDirectWrite) {
    std::fwrite(bytes, 1, n, out);
    return;
  }
  if (std::fflush(out) == EOF) io_error();
  const char *p = static_cast<const char *>(bytes);
  while (n > 0) {
    const ssize_t k = ::write(fileno(out), p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) io_error();
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Whether a write to `out` copies the bytes into the kernel (a file, a pipe
// or a socket), which is worth a thread of its own while workers decode.
// Devices are written directly: a terminal shows output as it comes, and
// to /dev/null the writer's copy was all the cost (17 ms of the calling
// thread's 103 ms on 214 MB at -T15).
bool writes_copy(std::FILE *out) {
  struct stat st;
  const int saved_errno = errno;  // not to become a later message's reason
  const bool copies = ::fstat(fileno(out), &st) == 0 &&
                      (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  errno = saved_errno;
  return copies;
}

// Reads one byte to learn whether the input is exhausted, and puts it back.
// Unlike feof() this also answers correctly before the first read.
bool at_end(std::FILE *f) {
  const int c = std::fgetc(f);
  if (c == EOF) return true;
  std::ungetc(c, f);
  return false;
}

// Error path of compress_stream: give up the writer, then turn the code
// that led here into the matching failure.
[[noreturn]] void compress_failed(int vqerr, VQFILE *vqf) {
  int ignored;
  VQX_vqWriteClose64(&ignored, vqf, 1, nullptr, nullptr, nullptr, nullptr);
  switch (vqerr) {
    case VQ_CONFIG_ERROR: config_error();
    case VQ_MEM_ERROR: out_of_memory();
    case VQ_IO_ERROR: io_error();
    default: panic("compress:unexpected error");
  }
}

// The stream header's four bytes: "VQh" and a level digit.  The program
// checks the first stream's header itself, before any reader is opened:
// a threaded reader reads ahead, and bytes it took from a file that turns
// out not to be compressed could not be given back to the pass-through.
bool starts_like_a_stream(const char *p, int n) {
  return n >= kStreamHeaderLen && p[0] == 'V' && p[1] == 'Q' && p[2] == 'h' && p[3] >= '1' &&
         p[3] <= '9';
}

// Decodes the streams of `z` one after another, writing their bytes to
// `out` (none: discard them, for testing).  `first` holds bytes already
// read from `z`, which the reader takes as its first input.  Returns
// VQ_STREAM_END after the last stream ends cleanly at the end of the
// input; otherwise the code that stopped decoding, with the failed reader
// left open in `vqf` for the caller's error path.
//
// Every stream of the file goes through one reader, which keeps its
// threads, buffers and look-ahead from one stream to the next: a file of
// many tiny streams (an appended log, say) then costs what one stream of
// the same blocks does, not a reader's setup per stream.
int decode_streams(const Options &opt, std::FILE *z, std::FILE *out, const char *first,
                   int n_first, int &stream_no, VQFILE *&vqf, const char *get_unused_panic,
                   Progress &progress) {
  int vqerr = VQ_OK;
  // Asking for threads, at any count, is what makes the library write a
  // block only after its CRC has been checked: every count, one included,
  // takes the block-holding decoder, and low-memory or verbose decoding,
  // which stay sequential, walk each block once to check it before they
  // write it.
  vqf = VQX_vqReadOpenThreads(&vqerr, z, opt.verbosity, opt.small ? 1 : 0, first, n_first,
                              opt.threads);
  if (vqf == nullptr || vqerr != VQ_OK) return vqerr;
  // Decoding on workers, the output is written on a thread of its own (see
  // span_writer.h); bytes before an error are all written before it is
  // reported.
  std::optional<SpanWriter> writer;
  if (out != nullptr && opt.threads != 1 && !opt.small && opt.verbosity < 2 &&
      writes_copy(out)) {
    // A writer that cannot be had (no thread left to start, no memory for
    // its buffers) costs only speed: the bytes are written here instead.
    try {
      writer.emplace(out);
    } catch (const std::system_error &) {
      writer.reset();
    } catch (const std::bad_alloc &) {
      writer.reset();
    }
  }
  auto finished = [&writer](int code) {
    if (writer) writer->drain();
    return code;
  };
  for (;;) {
    stream_no++;
    // Hot loop: the library lends its decoded bytes in place (a whole
    // block from a worker), and they go straight to the output (see
    // write_span), so no byte of such a block is copied on this thread,
    // which every worker waits on.  A read that meets damage
    // first hands out the verified bytes before it, and reports the error
    // on the next call.
    while (vqerr == VQ_OK) {
      const void *bytes = nullptr;
      const int nread = VQX_vqReadLend(&vqerr, vqf, &bytes);
      if (vqerr == VQ_DATA_ERROR_MAGIC) return finished(vqerr);
      if ((vqerr == VQ_OK || vqerr == VQ_STREAM_END) && nread > 0 && out != nullptr) {
        if (writer)
          writer->put(bytes, static_cast<std::size_t>(nread));
        else
          write_span(out, bytes, static_cast<std::size_t>(nread));
      }
      if (out != nullptr && std::ferror(out)) io_error();
      if (progress.due()) progress.show(progress.position());
    }
    if (vqerr != VQ_STREAM_END) return finished(vqerr);

    void *unused = nullptr;
    int n_unused = 0;
    VQX_vqReadGetUnused(&vqerr, vqf, &unused, &n_unused);
    if (vqerr != VQ_OK) panic(get_unused_panic);
    if (n_unused == 0 && at_end(z)) break;
    VQX_vqReadNextStream(&vqerr, vqf);
    if (vqerr != VQ_OK) panic(get_unused_panic);
  }
  VQX_vqReadClose(&vqerr, vqf);
  vqf = nullptr;
  if (vqerr != VQ_OK) panic(get_unused_panic);
  return finished(VQ_STREAM_END);
}

// Clean end of an output: flush it, seal a file output (metadata, then to
// disk) and close it, checking every step.
void finish_output(const RunState &run, std::FILE *out) {
  if (std::ferror(out)) io_error();
  if (std::fflush(out) == EOF) io_error();
  if (out != stdout) {
    const int fd = fileno(out);
    if (fd < 0) io_error();
    seal_output(fd, run.input_meta);
    const int rc = std::fclose(out);
    unwatch_output();
    if (rc == EOF) io_error();
  }
  unwatch_output();
}

// Clean end of uncompress_stream: the input is closed first (reading is
// done), then the output is finished.
void finish_uncompress(const RunState &run, std::FILE *z, std::FILE *out) {
  if (std::ferror(z)) io_error();
  if (std::fclose(z) == EOF) io_error();
  finish_output(run, out);
}

// -f on input that is not compressed data: copy it through unchanged.  The
// first chunk was read before the first reader was opened and is still in
// `first`; the reader detects a missing signature within the first bytes of
// that chunk and never reads past it, so the chunk followed by the rest of
// the input is the whole input, also from a pipe, which cannot be rewound.
void pass_through(std::FILE *z, std::FILE *out, const char *first, int n_first) {
  char obuf[kIoChunk];
  if (n_first > 0) std::fwrite(first, 1, static_cast<std::size_t>(n_first), out);
  if (std::ferror(out)) io_error();
  while (!at_end(z)) {
    const std::size_t nread = std::fread(obuf, 1, sizeof obuf, z);
    if (std::ferror(z)) io_error();
    if (nread > 0) std::fwrite(obuf, 1, nread, out);
    if (std::ferror(out)) io_error();
  }
}

// A failed test goes on with the next file, so its input must not stay
// open: a run over many damaged files would run out of descriptors.
void close_tested_input(std::FILE *z) {
  if (z != stdin) std::fclose(z);
}

}  // namespace

InputRead compress_stream(const Options &opt, const RunState &run, std::FILE *in,
                          std::FILE *out) {
  std::vector<char> ibuf(opt.threads == 1 ? kIoChunk : kThreadedReadChunk);
  int vqerr = VQ_OK;
  std::uint32_t in_lo = 0, in_hi = 0, out_lo = 0, out_hi = 0;

  if (std::ferror(in) || std::ferror(out)) io_error();

  VQFILE *vqf = VQX_vqWriteOpenThreads(&vqerr, out, opt.block_size_100k,
                                       opt.verbosity, opt.work_factor, opt.threads);
  if (vqerr != VQ_OK) compress_failed(vqerr, vqf);
  if (opt.extreme) VQX_vqWriteSetExtreme(&vqerr, vqf, 1);
  if (vqerr != VQ_OK) compress_failed(vqerr, vqf);

  if (opt.verbosity >= 2) std::fprintf(stderr, "\n");

  Progress progress(opt.verbosity, in, out, name_column(run));
  std::uint64_t taken = 0;
  // Hot loop: one read and one library write per chunk.
  while (!at_end(in)) {
    const std::size_t n = std::fread(ibuf.data(), 1, ibuf.size(), in);
    if (std::ferror(in)) io_error();
    if (n > 0) VQX_vqWrite(&vqerr, vqf, ibuf.data(), static_cast<int>(n));
    if (vqerr != VQ_OK) compress_failed(vqerr, vqf);
    taken += n;
    if (progress.due()) progress.show(taken);
  }
  // Right after the last read, so that a change made while the input was
  // being read shows; the caller compares it with the status at open.
  InputRead read;
  read.bytes = taken;
  if (fstat(fileno(in), &read.at_end) != 0) io_error();

  VQX_vqWriteClose64(&vqerr, vqf, 0, &in_lo, &in_hi, &out_lo, &out_hi);
  progress.erase();
  if (vqerr != VQ_OK) compress_failed(vqerr, vqf);

  finish_output(run, out);
  if (std::ferror(in)) io_error();
  if (std::fclose(in) == EOF) io_error();

  if (opt.verbosity >= 1) print_compression_stats(in_lo, in_hi, out_lo, out_hi);
  return read;
}

Decoded uncompress_stream(const Options &opt, const RunState &run, std::FILE *z,
                          std::FILE *out) {
  int stream_no = 0;
  VQFILE *vqf = nullptr;

  if (std::ferror(out) || std::ferror(z)) io_error();
  // A cut stream is no system error, so errno must not hold a stale value
  // for the end-of-data report to present as its reason.
  errno = 0;

  // Take the first chunk ourselves and give it to the reader as its
  // leftover bytes: it decodes exactly as if the reader had read it, and
  // the bytes stay at hand for the pass-through below.
  char first[kIoChunk];
  const int n_first = static_cast<int>(std::fread(first, 1, kIoChunk, z));
  if (std::ferror(z)) io_error();

  Progress progress(opt.verbosity, z, out, name_column(run));
  int vqerr = VQ_DATA_ERROR_MAGIC;
  if (n_first >= kStreamHeaderLen && !starts_like_a_stream(first, n_first)) {
    stream_no = 1; // the reader would refuse this header at once
  } else {
    vqerr = decode_streams(opt, z, out, first, n_first, stream_no, vqf,
                           "decompress:vqReadGetUnused", progress);
  }
  progress.erase();
  if (vqerr == VQ_STREAM_END) {
    finish_uncompress(run, z, out);
    if (opt.verbosity >= 2) std::fprintf(stderr, "\n    ");
    return Decoded::Complete;
  }

  // An input shorter than a stream header can only be a prefix of the
  // signature (or nothing at all): the reader ran out before it could tell,
  // and calls that a truncation.  No stream is that short, so under -f it is
  // data to pass through like any other that lacks the signature.  A longer
  // input cut short stays a truncated stream.
  const bool too_short_for_a_stream =
      vqerr == VQ_UNEXPECTED_EOF && stream_no == 1 && n_first < kStreamHeaderLen;
  if ((vqerr == VQ_DATA_ERROR_MAGIC || too_short_for_a_stream) && stream_no == 1 &&
      opt.force) {
    int ignored;
    VQX_vqReadClose(&ignored, vqf);
    pass_through(z, out, first, n_first);
    finish_uncompress(run, z, out);
    if (opt.verbosity >= 2) std::fprintf(stderr, "\n    ");
    return Decoded::Complete;
  }

  // Error path.
  if (vqf != nullptr) {
    int ignored;
    VQX_vqReadClose(&ignored, vqf);
  }
  switch (vqerr) {
    case VQ_CONFIG_ERROR: config_error();
    case VQ_IO_ERROR: io_error();
    case VQ_DATA_ERROR: crc_error();
    case VQ_MEM_ERROR: out_of_memory();
    case VQ_UNEXPECTED_EOF: compressed_stream_eof();
    case VQ_DATA_ERROR_MAGIC:
      if (stream_no == 1) {
        // Not compressed data at all: the caller reports it and removes
        // the output.
        if (z != stdin) std::fclose(z);
        if (out != stdout) std::fclose(out);
        return Decoded::NotCompressed;
      }
      // A complete stream followed by something that is not one: zero
      // padding, or a later stream whose header was damaged.  Decoding
      // stops there, so the warning is written even under -q: those bytes
      // may be all that is left of further data.
      finish_uncompress(run, z, out);
      std::fprintf(stderr, "\n%s: %s: trailing garbage after EOF ignored\n",
                   prog_name(), run.in_name);
      return Decoded::TrailingIgnored;
    default: panic("decompress:unexpected error");
  }
}

bool test_stream(const Options &opt, const RunState &run, std::FILE *z) {
  int stream_no = 0;
  VQFILE *vqf = nullptr;

  if (std::ferror(z)) io_error();

  Progress progress(opt.verbosity, z, nullptr, name_column(run));
  const int vqerr = decode_streams(opt, z, nullptr, nullptr, 0, stream_no, vqf,
                                   "test:vqReadGetUnused", progress);
  progress.erase();
  if (vqerr == VQ_STREAM_END) {
    if (std::ferror(z)) io_error();
    if (std::fclose(z) == EOF) io_error();
    if (opt.verbosity >= 2) std::fprintf(stderr, "\n    ");
    return true;
  }

  if (vqf != nullptr) {
    int ignored;
    VQX_vqReadClose(&ignored, vqf);
  }
  // At verbosity 1 and above the per-file code has already written the name.
  auto prefix = [&] {
    if (opt.verbosity == 0) std::fprintf(stderr, "%s: %s: ", prog_name(), run.in_name);
  };
  switch (vqerr) {
    case VQ_CONFIG_ERROR:
      prefix();
      config_error();
    case VQ_IO_ERROR:
      prefix();
      io_error();
    case VQ_DATA_ERROR:
      prefix();
      std::fprintf(stderr, "data integrity (CRC) error in data\n");
      close_tested_input(z);
      return false;
    case VQ_MEM_ERROR:
      prefix();
      out_of_memory();
    case VQ_UNEXPECTED_EOF:
      prefix();
      std::fprintf(stderr, "file ends unexpectedly\n");
      close_tested_input(z);
      return false;
    case VQ_DATA_ERROR_MAGIC:
      close_tested_input(z);
      if (stream_no == 1) {
        prefix();
        std::fprintf(stderr, "bad magic number (file not created by vqpak)\n");
        return false;
      }
      // Reported even under -q, as when decompressing: the test passes, but
      // the bytes it did not decode may hold data.
      prefix();
      std::fprintf(stderr, "trailing garbage after EOF ignored\n");
      return true;
    default:
      prefix();
      panic("test:unexpected error");
  }
}

}  // namespace vqpak_cli
