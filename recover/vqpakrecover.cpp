/*
 * vqpakrecover.cpp -- salvages the intact blocks of a damaged .vqx file.
 *
 * Blocks are not byte-aligned, so one damaged byte makes an ordinary decoder
 * lose everything behind it.  This program decodes nothing: its first pass
 * (block_scanner) reads the file as a plain bit string and lists the
 * stretches between markers; its second pass copies each listed stretch into
 * a file of its own, wrapped as a complete one-block stream:
 *
 *     "VQh9"  block marker  <the stretch, bit for bit>  end marker  CRC  fill
 *
 * The stretch starts with the block's stored CRC, and for a single block the
 * stream's combined CRC equals that block CRC, so every piece is a valid
 * stream whenever its bits survived.  A damaged block simply fails its CRC
 * (or its structure checks) when the piece is decompressed; the rest decode.
 *
 * Design:
 *   - Two passes over the input.  Pass 1 lists the block ranges into a table
 *     bounded by the segment limit; pass 2 reads the file again and streams
 *     the recorded ranges out.  Memory is therefore fixed whatever the size
 *     of the file.
 *   - Positions are 64-bit, so inputs beyond 512 MB are handled.
 *   - No existing file is ever written to.  The program is run in shared
 *     directories on files from elsewhere, and a name planted there (a
 *     symbolic link, a FIFO, a hard link to someone's file) must not
 *     redirect its output.  Each piece is written to a new file, created
 *     exclusively beside its final name, and renamed into place when
 *     complete; a symbolic link or other non-regular file under the name is
 *     refused before that.  A failure or an interrupt removes the unfinished
 *     piece, so a piece's name never holds a partial piece.
 *   - This program shares no code with the library: it has to keep working
 *     on files the library refuses, and its own bit writer is a few lines.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "block_scanner.h"
#include "common/format.h"

namespace {

using vqrecover::BitRange;

constexpr const char* kVersion = "1.0.0, 20-Dec-2026";

// Size of each name buffer.  An argument is refused from kMaxArgLen
// characters on, so the longest output name, argument + "rec" + five digits
// + ".vqx" = 1979 + 12 = 1991 characters, always fits.
constexpr std::size_t kNameLen = 2000;
constexpr std::size_t kMaxArgLen = 1980;
static_assert(kMaxArgLen - 1 + 3 + 5 + 4 < kNameLen);

// The format's bytes come from the library's one definition of them (a
// self-contained header: the program still links none of the library).
constexpr unsigned char kStreamHeader[4] = {
    vq_format::kStreamMagic[0], vq_format::kStreamMagic[1], vq_format::kStreamMagic[2],
    vq_format::kLevelDigitBase + vq_format::kMaxLevel};
constexpr const std::uint8_t (&kBlockMarker)[6] = vq_format::kBlockMagic;
constexpr const std::uint8_t (&kEndMarker)[6] = vq_format::kEndMagic;

// A temporary piece's name: a dot and the piece's base name (cut to
// kTempBaseMax bytes, so that it stays within the usual 255-byte limit on a
// name component), then a dot and kTempSuffixLen random characters.
constexpr std::size_t kTempBaseMax = 200;
constexpr std::size_t kTempSuffixLen = 6;
constexpr std::size_t kTempNameLen = kNameLen + 1 + 1 + kTempSuffixLen;

// The names every message needs.  A program-wide record rather than
// parameters because the failure reports are reached from deep inside the
// bit reader and writer, and the interrupt catcher removes the temporary
// piece by its name.
struct Names {
  char prog_name[kNameLen];
  char in_file_name[kNameLen];
  char out_file_name[kNameLen];
  char temp_file_name[kTempNameLen];
};
Names names;

// Set while temp_file_name names an unfinished piece that a failure or an
// interrupt must remove.  Changed only with the interrupts held, together
// with the file itself, so the catcher never sees one without the other.
volatile std::sig_atomic_t temp_piece_exists = 0;

// ---- Interrupts -------------------------------------------------------------

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void add_interrupts(sigset_t& set) {
  for (int sig : kInterrupts) sigaddset(&set, sig);
}

// Holds the interrupts back for its lifetime.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    add_interrupts(set);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_;
};

// Removes the unfinished piece, then ends the process by the signal it
// caught, as if it had not been caught, so that a shell loop or make stops
// too.  The signal is blocked while the catcher runs; raised with its
// default action back and then unblocked, it is delivered at once.  Only
// async-signal-safe calls.
extern "C" void interrupt_catcher(int sig) {
  if (temp_piece_exists) unlink(names.temp_file_name);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(1);
}

void install_interrupt_catchers() {
  struct sigaction sa {};
  sa.sa_handler = interrupt_catcher;
  sigemptyset(&sa.sa_mask);
  add_interrupts(sa.sa_mask);  // one cleanup at a time
  for (int sig : kInterrupts) sigaction(sig, &sa, nullptr);
  // Past a file-size limit SIGXFSZ would kill the program mid-piece, with
  // no message and the piece left behind; ignored, the write fails with
  // EFBIG and is reported and cleaned up like any other write failure.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGXFSZ, &ign, nullptr);
}

// ---- Failure reports: each ends the program with status 1 -----------------

// The unfinished piece goes first: pieces are only ever seen complete.
[[noreturn]] void fail() {
  {
    InterruptsHeld held;
    if (temp_piece_exists) unlink(names.temp_file_name);
    temp_piece_exists = 0;
  }
  std::exit(1);
}

[[noreturn]] void io_failure() {
  const int saved = errno;
  std::fprintf(stderr, "%s: I/O error reading `%s', possible reason follows.\n",
               names.prog_name, names.in_file_name);
  errno = saved;
  std::perror(names.prog_name);
  std::fprintf(stderr, "%s: warning: output file(s) may be incomplete.\n", names.prog_name);
  fail();
}

[[noreturn]] void read_error() { io_failure(); }

// Deliberately the same three lines as a read failure: the user's next step
// is the same either way, and the system's reason line tells them apart.
[[noreturn]] void write_error() { io_failure(); }

[[noreturn]] void malloc_fail(std::size_t n) {
  std::fprintf(stderr, "%s: malloc failed on request for %zu bytes.\n", names.prog_name, n);
  std::fprintf(stderr, "%s: warning: output file(s) may be incomplete.\n", names.prog_name);
  fail();
}

[[noreturn]] void too_many_blocks(std::size_t max) {
  std::fprintf(stderr, "%s: `%s' appears to contain more than %zu blocks\n", names.prog_name,
               names.in_file_name, max);
  std::fprintf(stderr, "%s: and cannot be handled.  To fix, increase\n", names.prog_name);
  std::fprintf(stderr, "%s: VQ_MAX_HANDLED_BLOCKS in vqpakrecover, and recompile.\n",
               names.prog_name);
  fail();
}

[[noreturn]] void cant_write_piece() {
  std::fprintf(stderr, "%s: can't write `%s'\n", names.prog_name, names.out_file_name);
  fail();
}

[[noreturn]] void refuse_piece(const char* why) {
  std::fprintf(stderr, "%s: won't write `%s': %s\n", names.prog_name, names.out_file_name, why);
  fail();
}

// ---- Bit streams ------------------------------------------------------------

// One open file read or written a bit at a time, most significant bit of
// each byte first.  Reading: `buffer` is the last byte read and `live` the
// number of its bits not yet delivered (0..7).  Writing: `buffer` assembles
// the next byte and `live` counts its bits (0..8); a byte is written only
// when its ninth bit arrives or at close, so close knows how much fill the
// last byte needs.
struct BitStream {
  std::FILE* handle;
  int buffer = 0;
  int live = 0;
  bool writing;

  BitStream(std::FILE* f, bool w) : handle(f), writing(w) {}
  BitStream(const BitStream&) = delete;
  BitStream& operator=(const BitStream&) = delete;
  // Only reached when a stream is dropped without bs_close; closing there
  // cannot report anything, so normal paths always call bs_close.
  ~BitStream() {
    if (handle != nullptr) std::fclose(handle);
  }
};
using BitStreamPtr = std::unique_ptr<BitStream>;

BitStreamPtr bs_open(std::FILE* f, bool writing) {
  BitStream* bs = new (std::nothrow) BitStream(f, writing);
  if (bs == nullptr) malloc_fail(sizeof(BitStream));
  return BitStreamPtr(bs);
}

// Hot: called once per bit of the input in pass 2.  Returns 0 or 1, or 2
// at the end of the input.  A failed read is told from the end of the file
// by the stream's error indicator, not by errno, which may still hold a
// value left behind by some earlier, successful call.
inline int bs_get_bit(BitStream* bs) {
  if (bs->live > 0) {
    bs->live--;
    return (bs->buffer >> bs->live) & 1;
  }
  const int c = std::getc(bs->handle);
  if (c == EOF) {
    if (std::ferror(bs->handle)) read_error();
    return 2;
  }
  bs->live = 7;
  bs->buffer = c;
  return (c >> 7) & 1;
}

// Hot: called once per bit of every recorded block.
inline void bs_put_bit(BitStream* bs, int bit) {
  if (bs->live == 8) {
    if (std::putc(bs->buffer & 0xff, bs->handle) == EOF) write_error();
    bs->live = 1;
    bs->buffer = bit & 1;
  } else {
    bs->buffer = (bs->buffer << 1) | (bit & 1);
    bs->live++;
  }
}

void bs_put_byte(BitStream* bs, unsigned char c) {
  for (int i = 7; i >= 0; i--) bs_put_bit(bs, (c >> i) & 1);
}

void bs_put_u32(BitStream* bs, std::uint32_t c) {
  for (int i = 31; i >= 0; i--) bs_put_bit(bs, static_cast<int>((c >> i) & 1));
}

// Pads a write stream with 0-bits to the byte boundary, writes and flushes
// it, then closes the file; every failure is reported.
void bs_close(BitStreamPtr bs) {
  if (bs->writing) {
    // The writer never leaves a started byte empty (it goes from 8 straight
    // to 1), so live is 0 only for a stream that got no bits at all.
    if (bs->live > 0) {
      while (bs->live < 8) {
        bs->live++;
        bs->buffer <<= 1;
      }
      if (std::putc(bs->buffer & 0xff, bs->handle) == EOF) write_error();
    }
    if (std::fflush(bs->handle) == EOF) write_error();
  }
  std::FILE* f = std::exchange(bs->handle, nullptr);
  if (std::fclose(f) == EOF) {
    if (bs->writing) write_error();
    read_error();
  }
}

// ---- Names --------------------------------------------------------------------

// Copies at most kNameLen - 1 characters, so an oversized invocation name is
// cut rather than overflowing the buffer.
void copy_name(char (&dst)[kNameLen], const char* src) {
  const std::size_t n = strnlen(src, kNameLen - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool ends_in_vqx(const char* name) {
  const std::size_t n = std::strlen(name);
  return n > 4 && std::strcmp(name + n - 4, ".vqx") == 0;
}

// out_file_name = input's directory part + "rec" + five-digit block number +
// input's base name (+ ".vqx" unless it already ends so).  The number goes
// in front so that the pieces of one file sort together and in order.
void make_output_name(int block_no) {
  char* out = names.out_file_name;
  const char* in = names.in_file_name;
  std::memset(out, 0, kNameLen);
  const char* slash = std::strrchr(in, '/');
  const std::size_t ofs = slash != nullptr ? static_cast<std::size_t>(slash - in) + 1 : 0;
  const std::size_t in_len = std::strlen(in);
  std::memcpy(out, in, ofs);
  // "%5d" pads with blanks; they become zeros before the base name is added,
  // so blanks in the name itself stay as they are.
  std::snprintf(out + ofs, kNameLen - ofs, "rec%5d", block_no);
  for (char* p = out + ofs; *p != '\0'; p++) {
    if (*p == ' ') *p = '0';
  }
  const std::size_t num_end = std::strlen(out);
  std::memcpy(out + num_end, in + ofs, in_len - ofs + 1);
  if (!ends_in_vqx(out)) std::strcat(out, ".vqx");
}

// ---- Pass 1: find the blocks ----------------------------------------------------

void print_block(std::size_t number, const BitRange& r, const char* note) {
  std::fprintf(stderr, "   block %zu runs from %" PRIu64 " to %" PRIu64 "%s\n", number, r.first,
               r.last, note);
}

// Streams the file through the scanner, listing each block as soon as it is
// found, so that a read failure or the block limit is reported after
// everything found before it, as the scan met them.
std::vector<BitRange> find_blocks(std::FILE* in_file) {
  std::fprintf(stderr, "%s: searching for block boundaries ...\n", names.prog_name);
  vqrecover::BlockScanner scanner;
  std::size_t listed = 0;
  auto list_new = [&] {
    for (; listed < scanner.blocks().size(); listed++) {
      print_block(listed + 1, scanner.blocks()[listed], "");
    }
  };
  static unsigned char buf[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, in_file);
    const bool more = scanner.feed({buf, n});
    list_new();
    if (!more) too_many_blocks(vqrecover::kMaxSegments);
    if (n < sizeof buf) {
      if (std::ferror(in_file)) read_error();
      if (std::feof(in_file)) break;
    }
  }
  scanner.finish();
  // The unterminated tail is never written; it is only reported, as a hint
  // that the file was cut short, when long enough to be a block.
  if (const auto& tail = scanner.tail()) print_block(tail->segment, tail->bits, " (incomplete)");
  if (std::fclose(in_file) == EOF) read_error();
  return scanner.blocks();
}

// ---- Pass 2: write the recorded blocks --------------------------------------------

// What is under a piece's name decides whether it may be taken: nothing,
// or a regular file, which the finished piece replaces whole.  A symbolic
// link or any other kind of file is refused, since whoever planted it may
// expect the piece to go where it leads; a directory cannot be replaced.
void check_piece_name() {
  struct stat st {};
  if (lstat(names.out_file_name, &st) != 0) {
    if (errno == ENOENT) return;
    cant_write_piece();
  }
  if (S_ISLNK(st.st_mode)) refuse_piece("it is a symbolic link");
  if (S_ISDIR(st.st_mode)) cant_write_piece();
  if (!S_ISREG(st.st_mode)) refuse_piece("it is not a regular file");
}

// temp_file_name = the piece's directory, ".", its base name, ".", and the
// random suffix.  The suffix only makes a clash unlikely; the exclusive
// creation is what makes one harmless.
void make_temp_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned counter = 0;
  const char* out = names.out_file_name;
  const char* slash = std::strrchr(out, '/');
  const std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - out) + 1 : 0;
  const std::size_t base_len = std::min(std::strlen(out + dir_len), kTempBaseMax);
  unsigned char random[kTempSuffixLen] = {};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No entropy yet: still distinct within this run and between processes.
    const unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + counter++;
    for (std::size_t i = 0; i < sizeof random; i++)
      random[i] = static_cast<unsigned char>(seed >> (4 * i));
  }
  char* p = names.temp_file_name;
  std::memcpy(p, out, dir_len);
  p += dir_len;
  *p++ = '.';
  std::memcpy(p, out + dir_len, base_len);
  p += base_len;
  *p++ = '.';
  for (unsigned char r : random) *p++ = kChars[r % (sizeof kChars - 1)];
  *p = '\0';
}
static_assert(kNameLen - 1 + 1 + 1 + kTempSuffixLen < kTempNameLen);

// Creates the piece's temporary file: exclusively (so it is a new inode,
// never a name planted before, a symbolic link included) and with the mode
// a piece has always been created with, 0666 less the umask.
std::FILE* open_piece() {
  check_piece_name();
  constexpr int kAttempts = 100;
  int fd = -1;
  for (int i = 0; i < kAttempts && fd < 0; i++) {
    make_temp_name();
    InterruptsHeld held;
    fd = open(names.temp_file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) temp_piece_exists = 1;
    else if (errno != EEXIST) break;
  }
  if (fd < 0) cant_write_piece();
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    close(fd);
    malloc_fail(sizeof(std::FILE));
  }
  return f;
}

// The closed, complete piece takes its name.  rename replaces a regular
// file there without writing to it, so a planted hard link keeps its data;
// whatever appeared under the name meanwhile is replaced or, a directory,
// makes the rename fail.
void commit_piece() {
  InterruptsHeld held;
  if (std::rename(names.temp_file_name, names.out_file_name) != 0) cant_write_piece();
  temp_piece_exists = 0;
}

void begin_piece(BitStreamPtr& out, int block_no) {
  make_output_name(block_no);
  std::fprintf(stderr, "   writing block %d to `%s' ...\n", block_no, names.out_file_name);
  out = bs_open(open_piece(), true);
  // Level '9' whatever the damaged file said: it admits the largest blocks,
  // so every genuine block is accepted.
  for (unsigned char c : kStreamHeader) bs_put_byte(out.get(), c);
  for (unsigned char c : kBlockMarker) bs_put_byte(out.get(), c);
}

void end_piece(BitStreamPtr& out, std::uint32_t block_crc) {
  for (unsigned char c : kEndMarker) bs_put_byte(out.get(), c);
  // With one block, the stream's combined CRC is that block's CRC.
  bs_put_u32(out.get(), block_crc);
  bs_close(std::move(out));
  commit_piece();
}

void split_blocks(const std::vector<BitRange>& blocks) {
  if (blocks.empty()) {
    std::fprintf(stderr, "%s: sorry, I couldn't find any block boundaries.\n", names.prog_name);
    std::exit(1);
  }
  std::fprintf(stderr, "%s: splitting into blocks\n", names.prog_name);
  std::FILE* in_file = std::fopen(names.in_file_name, "rb");
  if (in_file == nullptr) {
    std::fprintf(stderr, "%s: can't open `%s'\n", names.prog_name, names.in_file_name);
    std::exit(1);
  }
  BitStreamPtr in = bs_open(in_file, false);
  BitStreamPtr out;  // null while no piece is being written
  std::uint64_t bits_read = 0;
  std::size_t wr_block = 0;
  std::uint32_t block_crc = 0;
  // The 32 most recent bits: at a block's 32nd bit they are its stored CRC.
  std::uint32_t window = 0;

  // Hot loop: one iteration per input bit.  After the last recorded block
  // the rest is still read, so that a read failure there is reported too.
  for (;;) {
    const int bit = bs_get_bit(in.get());
    if (bit == 2) break;
    window = (window << 1) | static_cast<std::uint32_t>(bit);
    if (wr_block == blocks.size()) continue;

    const std::uint64_t q = bits_read;  // index of this bit
    const std::uint64_t start = blocks[wr_block].first;
    const std::uint64_t end = blocks[wr_block].last;
    if (q == start + 31) block_crc = window;
    if (out && start <= q && q <= end) bs_put_bit(out.get(), bit);
    bits_read++;
    // The end test comes first: a segment between touching markers ends
    // before it starts, so it is passed over while no piece is open.
    if (bits_read == end + 1) {
      if (out) end_piece(out, block_crc);
      wr_block++;
    } else if (bits_read == start) {
      begin_piece(out, static_cast<int>(wr_block) + 1);
    }
  }
  // Only a file that changed between the passes can end inside a piece;
  // what was copied is kept, closed properly.
  if (out) {
    bs_close(std::move(out));
    commit_piece();
  }
  bs_close(std::move(in));
}

// -h and -V print what was asked for to standard output, as every other
// program's do, so that a pager or $(...) gets it.  Only these four words
// are flags: any other word, one starting with a dash included, is still
// the file name, as it always was; "--" names a file called -h.
enum class Request { None, Help, Version };

Request requested_text(const char* word) {
  if (std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0) return Request::Help;
  if (std::strcmp(word, "-V") == 0 || std::strcmp(word, "--version") == 0) return Request::Version;
  return Request::None;
}

int print_requested_text(Request what) {
  std::fprintf(stdout, "vqpakrecover %s: extracts blocks from damaged .vqx files.\n", kVersion);
  if (what == Request::Help) {
    std::fprintf(stdout, "%s: usage is `%s damaged_file_name'.\n", names.prog_name,
                 names.prog_name);
    std::fprintf(stdout, "\trestrictions on size of recovered file: None\n"
                         "\t-h --help       print this message\n"
                         "\t-V --version    print the version\n"
                         "\t--              the next word is the file name, even -h\n");
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: can't write to standard output: %s\n", names.prog_name,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  copy_name(names.prog_name, argc > 0 && argv[0] != nullptr ? argv[0] : "");
  names.in_file_name[0] = '\0';
  names.out_file_name[0] = '\0';

  if (argc == 2 && requested_text(argv[1]) != Request::None)
    return print_requested_text(requested_text(argv[1]));
  if (argc == 3 && std::strcmp(argv[1], "--") == 0) {
    argv++;
    argc--;
  }

  install_interrupt_catchers();
  std::fprintf(stderr, "vqpakrecover %s: extracts blocks from damaged .vqx files.\n", kVersion);

  if (argc != 2) {
    std::fprintf(stderr, "%s: usage is `%s damaged_file_name'.\n", names.prog_name,
                 names.prog_name);
    std::fprintf(stderr, "\trestrictions on size of recovered file: None\n");
    return 1;
  }

  const std::size_t arg_len = std::strlen(argv[1]);
  if (arg_len >= kMaxArgLen) {
    std::fprintf(stderr, "%s: supplied filename is suspiciously (>= %d chars) long.  Bye!\n",
                 names.prog_name, static_cast<int>(arg_len));
    return 1;
  }
  std::strcpy(names.in_file_name, argv[1]);

  std::FILE* in_file = std::fopen(names.in_file_name, "rb");
  if (in_file == nullptr) {
    std::fprintf(stderr, "%s: can't read `%s'\n", names.prog_name, names.in_file_name);
    return 1;
  }
  const std::vector<BitRange> blocks = find_blocks(in_file);
  split_blocks(blocks);
  std::fprintf(stderr, "%s: finished\n", names.prog_name);
  return 0;
}
