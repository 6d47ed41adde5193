/*
 * vqpak.cpp -- the vqpak command-line program: compress, decompress and
 * test files with libvqpak.
 *
 * This file owns the whole program:
 *   - the driver: words from the VQPAK and VQPA environment variables and
 *     the command line gathered into one list, two flag passes over it, the
 *     invocation names that choose decompression, the mode checks, and the
 *     dispatch of every file name to a per-file operation;
 *   - the per-file operations (compress, uncompress, testf): output names,
 *     the refusals that keep a user's files safe, metadata copying and the
 *     removal of an input only after its output is complete;
 *   - the three stream loops over the buffered file interface, with
 *     concatenated streams, trailing garbage and the -f pass-through, and the
 *     verbose statistics line with exact 64-bit totals;
 *   - every way the program gives up, and the two signal catchers.
 *
 * Design notes.
 *   - The program is single-threaded.  Its state is a handful of file-level
 *     variables; everything a signal catcher reads is a volatile sig_atomic_t,
 *     a fixed char buffer or the output descriptor, so the catcher never looks
 *     at a half-updated object.
 *   - Speed is the library's business: data move in 5000-byte chunks, the
 *     size of the library's own staging buffer, so no loop here adds copies
 *     that matter.
 *   - The give-up paths format their messages with a tiny allocation-free
 *     writer (Msg below).  From the main flow it writes through stderr; from
 *     a signal catcher it writes to descriptor 2 with write(2), and the
 *     cleanup then uses stat, close, unlink and _exit only, because the
 *     signal may have arrived inside stdio or the allocator.
 */
#include "vqlib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

using UChar = unsigned char;
using Char = char;
using Int32 = std::int32_t;
using UInt32 = std::uint32_t;
using Int16 = std::int16_t;
using IntNative = int;

// ---------------------------------------------------------------------------
// Program-wide state
// ---------------------------------------------------------------------------

constexpr int OP_COMPRESS = 1;
constexpr int OP_DECOMPRESS = 2;
constexpr int OP_TEST = 3;

constexpr int SRC_STDIN_TO_STDOUT = 1;
constexpr int SRC_FILE_TO_STDOUT = 2;
constexpr int SRC_FILE_TO_FILE = 3;

// Room for the longest accepted name, the longest suffix we append (".vqx",
// ".out", ".tar") and the terminating zero, with a little to spare.
constexpr int NAME_BUFFER_LEN = 1034;
constexpr int FILE_NAME_LEN_MAX = NAME_BUFFER_LEN - 10;  // 1024

// Chunk size of every data loop; also the most bytes a reader hands back.
constexpr int IO_CHUNK = 5000;
static_assert(IO_CHUNK >= VQ_MAX_UNUSED, "unused-byte buffer too small");

// Signature "VQh" and the block-size digit: every stream starts with these.
constexpr int kStreamHeaderLen = 4;

constexpr const char *BUG_ADDRESS = "bugs@vqpak.example";

// Read by the signal catchers, so kept to sig_atomic_t.
volatile std::sig_atomic_t opMode = OP_COMPRESS;
volatile std::sig_atomic_t srcMode = SRC_STDIN_TO_STDOUT;
volatile std::sig_atomic_t noisy = 1;
volatile std::sig_atomic_t deleteOutputOnInterrupt = 0;
volatile std::sig_atomic_t exitValue = 0;
volatile std::sig_atomic_t numFileNames = 0;
volatile std::sig_atomic_t numFilesProcessed = 0;
// Descriptor of outputHandleJustInCase, or -1: the catcher closes the
// output through it instead of touching the FILE.
volatile std::sig_atomic_t outputFdJustInCase = -1;

Int32 verbosity = 0;
Int32 blockSize100k = 9;
Int32 workFactor = 30;
bool smallMode = false;
bool keepInputFiles = false;
bool forceOverwrite = false;
bool testFailsExist = false;
bool unzFailsExist = false;
Int32 longestFileName = 7;  // strlen("(stdin)")

FILE *outputHandleJustInCase = nullptr;

Char inName[NAME_BUFFER_LEN] = "(none)";
Char outName[NAME_BUFFER_LEN] = "(none)";
Char tmpName[NAME_BUFFER_LEN];
Char progNameReally[NAME_BUFFER_LEN] = "vqpak";
const Char *progName = progNameReally;

struct stat fileMetaInfo;

// The failure paths are [[noreturn]]; declared here so that every Part of the
// program can call them.
[[noreturn]] void panic(const Char *s);
[[noreturn]] void ioError();
[[noreturn]] void crcError();
[[noreturn]] void compressedStreamEOF();
[[noreturn]] void outOfMemory();
[[noreturn]] void configError();
void setExit(Int32 v);

// Keep the FILE and its descriptor in step: the main flow closes the FILE,
// a signal catcher closes only the descriptor.
void setOutputHandle(FILE *f) {
  outputFdJustInCase = -1;
  outputHandleJustInCase = f;
  if (f != nullptr) outputFdJustInCase = fileno(f);
}
void clearOutputHandle() {
  outputFdJustInCase = -1;
  outputHandleJustInCase = nullptr;
}

// ---------------------------------------------------------------------------
// Allocation-free message writer for the give-up paths
// ---------------------------------------------------------------------------

// Where a give-up path runs: the main flow may use stdio; a signal catcher
// may only use async-signal-safe calls.
enum class Ctx { Main, Signal };

// One piece of a message: a text or a decimal number.  A braced list of
// pieces lives on the stack, so composing a message allocates nothing.
struct Piece {
  const char *text;
  long number;
  bool isNumber;
  Piece(const char *s) : text(s), number(0), isNumber(false) {}
  Piece(int v) : text(nullptr), number(v), isNumber(true) {}
  Piece(long v) : text(nullptr), number(v), isNumber(true) {}
};

class Msg {
 public:
  explicit Msg(Ctx ctx) : ctx_(ctx) {}
  Msg(const Msg &) = delete;
  Msg &operator=(const Msg &) = delete;
  ~Msg() { flush(); }

  void add(const char *s) {
    if (s == nullptr) s = "(null)";
    for (; *s != '\0'; s++) put(*s);
  }
  void add(long v) {
    char digits[24];
    int n = 0;
    // Work on the negative value so that the most negative long is fine.
    bool neg = v < 0;
    long w = neg ? v : -v;
    do {
      digits[n++] = static_cast<char>('0' - (w % 10));
      w /= 10;
    } while (w != 0);
    if (neg) put('-');
    while (n > 0) put(digits[--n]);
  }
  void add(const Piece &p) {
    if (p.isNumber)
      add(p.number);
    else
      add(p.text);
  }

  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }

  void flush() {
    if (len_ == 0) return;
    if (ctx_ == Ctx::Main) {
      std::fwrite(buf_, 1, len_, stderr);
    } else {
      size_t done = 0;
      while (done < len_) {
        ssize_t w = ::write(2, buf_ + done, len_ - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
    len_ = 0;
  }

 private:
  Ctx ctx_;
  size_t len_ = 0;
  char buf_[1024];
};

void say(Ctx ctx, std::initializer_list<Piece> pieces) {
  Msg m(ctx);
  for (const Piece &p : pieces) m.add(p);
}

// ---------------------------------------------------------------------------
// Failure reporting and signal handling
// ---------------------------------------------------------------------------

void setExit(Int32 v) {
  if (v > exitValue) exitValue = v;
}

void cadvise(Ctx ctx) {
  if (noisy)
    say(ctx, {"\nIt is possible that the compressed file(s) have become "
              "corrupted.\n"
              "You can use the -tvv option to test integrity of such "
              "files.\n\n"
              "You can use the `vqpakrecover' program to attempt to recover\n"
              "data from undamaged sections of corrupted files.\n\n"});
}

void showFileNames(Ctx ctx) {
  if (noisy)
    say(ctx, {"\tInput file = ", inName, ", output file = ", outName, "\n"});
}

void blockInterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The one way out after a failure: remove an unfinished output when that is
// safe, warn about files not reached, end with the highest status seen.
[[noreturn]] void cleanUpAndFail(Int32 ec, Ctx ctx) {
  // From the main flow, a late Control-C must not start a second cleanup
  // in the middle of this one.
  if (ctx == Ctx::Main) blockInterruptSignals();

  if (srcMode == SRC_FILE_TO_FILE && opMode != OP_TEST &&
      deleteOutputOnInterrupt) {
    // Delete the output only while the input still exists: if someone has
    // removed the input meanwhile, the partial output may be all that is
    // left of the data.
    struct stat statBuf;
    if (stat(inName, &statBuf) == 0) {
      if (noisy)
        say(ctx, {progName, ": Deleting output file ", outName,
                  ", if it exists.\n"});
      int retVal;
      if (ctx == Ctx::Main) {
        if (outputHandleJustInCase != nullptr) {
          FILE *f = outputHandleJustInCase;
          clearOutputHandle();
          std::fclose(f);
        }
        retVal = std::remove(outName);
      } else {
        int fd = outputFdJustInCase;
        if (fd >= 0) ::close(fd);
        retVal = ::unlink(outName);
      }
      if (retVal != 0)
        say(ctx, {progName,
                  ": WARNING: deletion of output file (apparently) failed.\n"});
    } else {
      say(ctx, {progName, ": WARNING: deletion of output file suppressed\n"});
      say(ctx, {progName,
                ":    since input file no longer exists.  Output file\n"});
      say(ctx, {progName, ":    `", outName, "' may be incomplete.\n"});
      say(ctx, {progName,
                ":    I suggest doing an integrity test (vqpak -tv) of it.\n"});
    }
  }

  if (noisy && numFileNames > 0 && numFilesProcessed < numFileNames) {
    say(ctx, {progName, ": WARNING: some files have not been processed:\n",
              progName, ":    ", static_cast<int>(numFileNames),
              " specified on command line, ",
              static_cast<int>(numFileNames - numFilesProcessed),
              " not processed yet.\n\n"});
  }
  setExit(ec);
  if (ctx == Ctx::Main) std::exit(exitValue);
  ::_exit(exitValue);
}

[[noreturn]] void panic(const Char *s) {
  say(Ctx::Main, {"\n", progName,
                  ": PANIC -- internal consistency error:\n\t", s,
                  "\n\tThis is a BUG.  Please report it to me at:\n\t",
                  BUG_ADDRESS, "\n"});
  showFileNames(Ctx::Main);
  cleanUpAndFail(3, Ctx::Main);
}

[[noreturn]] void crcError() {
  std::fprintf(stderr, "\n%s: Data integrity error when decompressing.\n",
               progName);
  showFileNames(Ctx::Main);
  cadvise(Ctx::Main);
  cleanUpAndFail(2, Ctx::Main);
}

[[noreturn]] void compressedStreamEOF() {
  if (noisy) {
    int savedErrno = errno;
    std::fprintf(stderr,
                 "\n%s: Compressed file ends unexpectedly;\n\t"
                 "perhaps it is corrupted?  *Possible* reason follows.\n",
                 progName);
    errno = savedErrno;
    std::perror(progName);
    showFileNames(Ctx::Main);
    cadvise(Ctx::Main);
  }
  cleanUpAndFail(2, Ctx::Main);
}

[[noreturn]] void ioError() {
  int savedErrno = errno;
  std::fprintf(stderr,
               "\n%s: I/O or other error, bailing out.  "
               "Possible reason follows.\n",
               progName);
  errno = savedErrno;
  std::perror(progName);
  showFileNames(Ctx::Main);
  cleanUpAndFail(1, Ctx::Main);
}

[[noreturn]] void outOfMemory() {
  std::fprintf(stderr, "\n%s: couldn't allocate enough memory\n", progName);
  showFileNames(Ctx::Main);
  cleanUpAndFail(1, Ctx::Main);
}

[[noreturn]] void configError() {
  std::fprintf(stderr,
               "vqpak: I'm not configured correctly for this platform!\n"
               "\tI require Int32, Int16 and Char to have sizes\n"
               "\tof 4, 2 and 1 bytes to run properly, and they don't.\n"
               "\tProbably you can fix this by defining them correctly,\n"
               "\tand recompiling.  Bye!\n");
  setExit(3);
  std::exit(exitValue);
}

// Interrupt, terminate and hang-up, installed only in file-to-file mode,
// where an unfinished output file would otherwise be left behind.
extern "C" void mySignalCatcher(IntNative) {
  say(Ctx::Signal,
      {"\n", progName, ": Control-C or similar caught, quitting.\n"});
  cleanUpAndFail(1, Ctx::Signal);
}

constexpr const char *kFaultCompressing[] = {
    "",
    "%P: Caught a SIGSEGV or SIGBUS whilst compressing.",
    "",
    "   Possible causes are (most likely first):",
    "   (1) This computer has unreliable memory or cache hardware",
    "       (a surprisingly common problem; try a different machine.)",
    "   (2) A bug in the compiler used to create this executable",
    "       (unlikely, if you didn't compile vqpak yourself.)",
    "   (3) A real bug in vqpak -- I hope this should never be the case.",
    "   The user's manual, Section 4.3, has more info on (1) and (2).",
    "   ",
    "   If you suspect this is a bug in vqpak, or are unsure about (1)",
    "   or (2), please report the problem to %A.",
    "   Section 4.3 of the user's manual describes the info a useful",
    "   bug report should have.  If the manual is available on your",
    "   system, please try and read it before mailing me.  If you don't",
    "   have the manual or can't be bothered to read it, mail me anyway.",
    "",
};

constexpr const char *kFaultDecompressing[] = {
    "",
    "%P: Caught a SIGSEGV or SIGBUS whilst decompressing.",
    "",
    "   Possible causes are (most likely first):",
    "   (1) The compressed data is corrupted, and vqpak's usual checks",
    "       failed to detect this.  Try vqpak -tvv my_file.vqx.",
    "   (2) This computer has unreliable memory or cache hardware",
    "       (a surprisingly common problem; try a different machine.)",
    "   (3) A bug in the compiler used to create this executable",
    "       (unlikely, if you didn't compile vqpak yourself.)",
    "   (4) A real bug in vqpak -- I hope this should never be the case.",
    "   The user's manual, Section 4.3, has more info on (2) and (3).",
    "   ",
    "   If you suspect this is a bug in vqpak, or are unsure about (2)",
    "   or (3), please report the problem to %A.",
    "   Section 4.3 of the user's manual describes the info a useful",
    "   bug report should have.  If the manual is available on your",
    "   system, please try and read it before mailing me.  If you don't",
    "   have the manual or can't be bothered to read it, mail me anyway.",
    "",
};

// Writes the lines of a fault text; "%P" stands for progName and "%A" for
// the bug-report address (the only two fields these texts have).
template <size_t N>
void sayLines(Ctx ctx, const char *const (&lines)[N]) {
  Msg m(ctx);
  for (const char *line : lines) {
    for (const char *p = line; *p != '\0'; p++) {
      if (p[0] == '%' && p[1] == 'P') {
        m.add(progName);
        p++;
      } else if (p[0] == '%' && p[1] == 'A') {
        m.add(BUG_ADDRESS);
        p++;
      } else {
        m.put(*p);
      }
    }
    m.add("\n");
  }
}

extern "C" void mySIGSEGVorSIGBUScatcher(IntNative) {
  bool compressing = opMode == OP_COMPRESS;
  if (compressing)
    sayLines(Ctx::Signal, kFaultCompressing);
  else
    sayLines(Ctx::Signal, kFaultDecompressing);
  showFileNames(Ctx::Signal);
  if (!compressing) cadvise(Ctx::Signal);
  cleanUpAndFail(compressing ? 3 : 2, Ctx::Signal);
}

// A stack overflow raises SIGSEGV with no stack left to run the catcher on;
// a stack of its own lets the catcher still clean up.
alignas(16) char faultStack[64 * 1024];

void installFaultCatchers() {
  stack_t ss{};
  ss.ss_sp = faultStack;
  ss.ss_size = sizeof faultStack;
  ss.ss_flags = 0;
  bool haveAltStack = sigaltstack(&ss, nullptr) == 0;

  struct sigaction sa{};
  sa.sa_handler = mySIGSEGVorSIGBUScatcher;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sa.sa_flags = haveAltStack ? SA_ONSTACK : 0;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

void installInterruptCatchers() {
  struct sigaction sa{};
  sa.sa_handler = mySignalCatcher;
  // Each of the three blocks the others while the catcher runs, so two
  // cleanups can never interleave.
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// ---------------------------------------------------------------------------
// 64-bit byte totals
// ---------------------------------------------------------------------------

// The library hands out its totals as two 32-bit halves; this record joins
// them byte-wise (little-endian) so that the decimal text is exact for any
// total up to 2^64 - 1, whatever the width of the host's long types.
struct UInt64 {
  UChar b[8];
};

void uInt64_from_UInt32s(UInt64 *n, UInt32 lo32, UInt32 hi32) {
  for (int i = 0; i < 4; i++) {
    n->b[i] = static_cast<UChar>((lo32 >> (8 * i)) & 0xFF);
    n->b[4 + i] = static_cast<UChar>((hi32 >> (8 * i)) & 0xFF);
  }
}

double uInt64_to_double(const UInt64 *n) {
  double base = 1.0;
  double sum = 0.0;
  for (int i = 0; i < 8; i++) {
    sum += base * static_cast<double>(n->b[i]);
    base *= 256.0;
  }
  return sum;
}

bool uInt64_isZero(const UInt64 *n) {
  for (int i = 0; i < 8; i++)
    if (n->b[i] != 0) return false;
  return true;
}

// Divides n by 10 in place, most significant byte first, and returns the
// remainder.
Int32 uInt64_qrm10(UInt64 *n) {
  UInt32 rem = 0;
  for (int i = 7; i >= 0; i--) {
    UInt32 tmp = rem * 256 + n->b[i];
    n->b[i] = static_cast<UChar>(tmp / 10);
    rem = tmp % 10;
  }
  return static_cast<Int32>(rem);
}

// outbuf needs room for 20 digits and the zero; callers pass 32.
void uInt64_toAscii(char *outbuf, const UInt64 *n) {
  char buf[32];
  int nBuf = 0;
  UInt64 n_copy = *n;
  do {
    buf[nBuf++] = static_cast<char>('0' + uInt64_qrm10(&n_copy));
  } while (!uInt64_isZero(&n_copy));
  outbuf[nBuf] = '\0';
  for (int i = 0; i < nBuf; i++) outbuf[i] = buf[nBuf - i - 1];
}

// ---------------------------------------------------------------------------
// Small file-system helpers
// ---------------------------------------------------------------------------

// Reads one byte to learn whether the input is exhausted, and puts it back.
// Unlike feof() this also answers correctly before the first read.
bool myfeof(FILE *f) {
  int c = std::fgetc(f);
  if (c == EOF) return true;
  std::ungetc(c, f);
  return false;
}

// Note: on failure errno is left as fopen (or access) set it, for the
// caller's message.
bool fileExists(const Char *name) {
  // A FIFO is not opened just to look at it: opening it for reading waits
  // for a writer, and closing it again drops that writer's data or kills it
  // with SIGPIPE before the real open comes.  Whether it could be opened is
  // all we need to know.
  struct stat statBuf;
  if (stat(name, &statBuf) == 0 && S_ISFIFO(statBuf.st_mode))
    return ::access(name, R_OK) == 0;
  FILE *tmp = std::fopen(name, "rb");
  bool exists = tmp != nullptr;
  if (tmp != nullptr) std::fclose(tmp);
  return exists;
}

// Creates the output exclusively (so nothing already under the name, a
// symbolic link included, is ever written through) and private to the owner
// until the input's permissions are copied at the end.
FILE *fopen_output_safely(const Char *name, const char *mode) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, S_IWUSR | S_IRUSR);
  if (fd == -1) return nullptr;
  FILE *fp = ::fdopen(fd, mode);
  if (fp == nullptr) ::close(fd);
  return fp;
}

bool notAStandardFile(const Char *name) {
  struct stat statBuf;
  if (lstat(name, &statBuf) != 0) return true;
  return !S_ISREG(statBuf.st_mode);
}

Int32 countHardLinks(const Char *name) {
  struct stat statBuf;
  if (lstat(name, &statBuf) != 0) return 0;
  return static_cast<Int32>(statBuf.st_nlink) - 1;
}

bool isDirectory(const Char *name) {
  struct stat statBuf;
  return stat(name, &statBuf) == 0 && S_ISDIR(statBuf.st_mode);
}

void saveInputFileMetaInfo(const Char *srcName) {
  if (stat(srcName, &fileMetaInfo) != 0) ioError();
}

void applySavedTimeInfoToOutputFile(const Char *dstName) {
  struct timespec times[2];
  times[0].tv_sec = fileMetaInfo.st_atime;
  times[0].tv_nsec = 0;
  times[1].tv_sec = fileMetaInfo.st_mtime;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, dstName, times, 0) != 0) ioError();
}

// Owner first: changing the owner may clear set-id bits, which the mode
// change then restores as far as the input had them.
void applySavedFileAttrToOutputFile(IntNative fd) {
  // Only the super-user may give a file away; a failure leaves us as owner.
  [[maybe_unused]] int ignored =
      fchown(fd, fileMetaInfo.st_uid, fileMetaInfo.st_gid);
  if (fchmod(fd, fileMetaInfo.st_mode & 07777) != 0) ioError();
}

bool hasSuffix(const Char *s, const Char *suffix) {
  size_t ns = std::strlen(s);
  size_t nx = std::strlen(suffix);
  if (ns < nx) return false;
  return std::strcmp(s + ns - nx, suffix) == 0;
}

bool mapSuffix(Char *name, const Char *oldSuffix, const Char *newSuffix) {
  if (!hasSuffix(name, oldSuffix)) return false;
  name[std::strlen(name) - std::strlen(oldSuffix)] = '\0';
  std::strcat(name, newSuffix);
  return true;
}

constexpr int SM_N_SUFFIX_PAIRS = 4;
constexpr const Char *zSuffix[SM_N_SUFFIX_PAIRS] = {".vqx", ".vq", ".tvqx",
                                                    ".tvq"};
constexpr const Char *unzSuffix[SM_N_SUFFIX_PAIRS] = {"", "", ".tar", ".tar"};

// Copies a name into one of the name buffers, refusing names that would
// not leave room for a suffix.
void copyFileName(Char *to, const Char *from) {
  if (std::strlen(from) > static_cast<size_t>(FILE_NAME_LEN_MAX)) {
    std::fprintf(stderr,
                 "vqpak: file name\n`%s'\n"
                 "is suspiciously (more than %d chars) long.\n"
                 "Try using a reasonable file name instead.  Sorry! :-)\n",
                 from, FILE_NAME_LEN_MAX);
    setExit(1);
    std::exit(exitValue);
  }
  std::strncpy(to, from, FILE_NAME_LEN_MAX);
  to[FILE_NAME_LEN_MAX] = '\0';
}

void pad(const Char *s) {
  Int32 n = static_cast<Int32>(std::strlen(s));
  for (Int32 i = n; i < longestFileName; i++) std::fputc(' ', stderr);
}

// ---------------------------------------------------------------------------
// Stream loops
// ---------------------------------------------------------------------------

// Error path of compressStream: give up the writer, then turn the code that
// led here into the matching failure.
[[noreturn]] void compressFailed(int vqerr, VQFILE *vqf) {
  int ignored;
  VQX_vqWriteClose64(&ignored, vqf, 1, nullptr, nullptr, nullptr, nullptr);
  switch (vqerr) {
    case VQ_CONFIG_ERROR:
      configError();
    case VQ_MEM_ERROR:
      outOfMemory();
    case VQ_IO_ERROR:
      ioError();
    default:
      panic("compress:unexpected error");
  }
}

void printCompressionStats(UInt32 in_lo, UInt32 in_hi, UInt32 out_lo,
                           UInt32 out_hi) {
  if (in_lo == 0 && in_hi == 0) {
    std::fprintf(stderr, " no data compressed.\n");
    return;
  }
  UInt64 nbytes_in, nbytes_out;
  char buf_nin[32], buf_nout[32];
  uInt64_from_UInt32s(&nbytes_in, in_lo, in_hi);
  uInt64_from_UInt32s(&nbytes_out, out_lo, out_hi);
  double nbytes_in_d = uInt64_to_double(&nbytes_in);
  double nbytes_out_d = uInt64_to_double(&nbytes_out);
  uInt64_toAscii(buf_nin, &nbytes_in);
  uInt64_toAscii(buf_nout, &nbytes_out);
  std::fprintf(stderr,
               "%6.3f:1, %6.3f bits/byte, %5.2f%% saved, %s in, %s out.\n",
               nbytes_in_d / nbytes_out_d, (8.0 * nbytes_out_d) / nbytes_in_d,
               100.0 * (1.0 - nbytes_out_d / nbytes_in_d), buf_nin, buf_nout);
}

void compressStream(FILE *stream, FILE *zStream) {
  char ibuf[IO_CHUNK];
  int vqerr = VQ_OK;
  UInt32 in_lo = 0, in_hi = 0, out_lo = 0, out_hi = 0;

  if (std::ferror(stream) || std::ferror(zStream)) ioError();

  VQFILE *vqf =
      VQX_vqWriteOpen(&vqerr, zStream, blockSize100k, verbosity, workFactor);
  if (vqerr != VQ_OK) compressFailed(vqerr, vqf);

  if (verbosity >= 2) std::fprintf(stderr, "\n");

  while (!myfeof(stream)) {
    size_t nIbuf = std::fread(ibuf, 1, sizeof ibuf, stream);
    if (std::ferror(stream)) ioError();
    if (nIbuf > 0)
      VQX_vqWrite(&vqerr, vqf, ibuf, static_cast<int>(nIbuf));
    if (vqerr != VQ_OK) compressFailed(vqerr, vqf);
  }

  VQX_vqWriteClose64(&vqerr, vqf, 0, &in_lo, &in_hi, &out_lo, &out_hi);
  if (vqerr != VQ_OK) compressFailed(vqerr, vqf);

  if (std::ferror(zStream)) ioError();
  if (std::fflush(zStream) == EOF) ioError();
  if (zStream != stdout) {
    int fd = fileno(zStream);
    if (fd < 0) ioError();
    applySavedFileAttrToOutputFile(fd);
    int ret = std::fclose(zStream);
    clearOutputHandle();
    if (ret == EOF) ioError();
  }
  clearOutputHandle();
  if (std::ferror(stream)) ioError();
  if (std::fclose(stream) == EOF) ioError();

  if (verbosity >= 1) printCompressionStats(in_lo, in_hi, out_lo, out_hi);
}

// Bytes a reader has taken beyond the end of its stream, carried over to
// the reader of the next stream.
struct Carry {
  char bytes[IO_CHUNK];
  int n = 0;
};

// Decodes the streams of zStream one after another, writing their bytes to
// `stream` (none: discard them, for testing).  Returns VQ_STREAM_END after
// the last stream ends cleanly at the end of the input; otherwise the code
// that stopped decoding, with the failed reader left open in `vqf` for the
// caller's error path.
int decodeStreams(FILE *zStream, FILE *stream, Carry &carry, int &streamNo,
                  VQFILE *&vqf, const char *getUnusedPanic) {
  char obuf[IO_CHUNK];
  int vqerr = VQ_OK;
  for (;;) {
    vqf = VQX_vqReadOpen(&vqerr, zStream, verbosity, smallMode ? 1 : 0,
                         carry.bytes, carry.n);
    if (vqf == nullptr || vqerr != VQ_OK) return vqerr;
    streamNo++;

    while (vqerr == VQ_OK) {
      int nread = VQX_vqRead(&vqerr, vqf, obuf, IO_CHUNK);
      if (vqerr == VQ_DATA_ERROR_MAGIC) return vqerr;
      if ((vqerr == VQ_OK || vqerr == VQ_STREAM_END) && nread > 0 &&
          stream != nullptr)
        std::fwrite(obuf, 1, static_cast<size_t>(nread), stream);
      if (stream != nullptr && std::ferror(stream)) ioError();
    }
    if (vqerr != VQ_STREAM_END) return vqerr;

    // The leftover bytes live in the reader, so copy them out before
    // closing it.
    void *unusedTmp = nullptr;
    VQX_vqReadGetUnused(&vqerr, vqf, &unusedTmp, &carry.n);
    if (vqerr != VQ_OK) panic(getUnusedPanic);
    if (carry.n > 0) std::memmove(carry.bytes, unusedTmp, carry.n);

    VQX_vqReadClose(&vqerr, vqf);
    vqf = nullptr;
    if (vqerr != VQ_OK) panic(getUnusedPanic);

    if (carry.n == 0 && myfeof(zStream)) return VQ_STREAM_END;
  }
}

// Clean end of uncompressStream: give the output its input's owner and
// permissions, then close both sides, checking every step.
void finishUncompress(FILE *zStream, FILE *stream) {
  if (std::ferror(zStream)) ioError();
  if (stream != stdout) {
    int fd = fileno(stream);
    if (fd < 0) ioError();
    applySavedFileAttrToOutputFile(fd);
  }
  if (std::fclose(zStream) == EOF) ioError();
  if (std::ferror(stream)) ioError();
  if (std::fflush(stream) == EOF) ioError();
  if (stream != stdout) {
    int ret = std::fclose(stream);
    clearOutputHandle();
    if (ret == EOF) ioError();
  }
  clearOutputHandle();
}

// -f on input that is not compressed data: copy it through unchanged.  The
// first chunk was read before the first reader was opened and is still in
// `first`; the reader detects a missing signature within the first bytes of
// that chunk and never reads past it, so the chunk followed by the rest of
// the input is the whole input, also from a pipe, which cannot be rewound.
void passThrough(FILE *zStream, FILE *stream, const char *first, int nFirst) {
  char obuf[IO_CHUNK];
  if (nFirst > 0) std::fwrite(first, 1, static_cast<size_t>(nFirst), stream);
  if (std::ferror(stream)) ioError();
  while (!myfeof(zStream)) {
    size_t nread = std::fread(obuf, 1, sizeof obuf, zStream);
    if (std::ferror(zStream)) ioError();
    if (nread > 0) std::fwrite(obuf, 1, nread, stream);
    if (std::ferror(stream)) ioError();
  }
}

bool uncompressStream(FILE *zStream, FILE *stream) {
  Carry carry;
  int streamNo = 0;
  VQFILE *vqf = nullptr;

  if (std::ferror(stream) || std::ferror(zStream)) ioError();

  // Take the first chunk ourselves and give it to the first reader as its
  // leftover bytes: it decodes exactly as if the reader had read it, and
  // the bytes stay at hand for the pass-through below.
  carry.n = static_cast<int>(std::fread(carry.bytes, 1, IO_CHUNK, zStream));
  if (std::ferror(zStream)) ioError();
  char first[IO_CHUNK];
  const int nFirst = carry.n;
  std::memcpy(first, carry.bytes, static_cast<size_t>(nFirst));

  int vqerr = decodeStreams(zStream, stream, carry, streamNo, vqf,
                            "decompress:vqReadGetUnused");
  if (vqerr == VQ_STREAM_END) {
    finishUncompress(zStream, stream);
    if (verbosity >= 2) std::fprintf(stderr, "\n    ");
    return true;
  }

  // An input shorter than a stream header can only be a prefix of the
  // signature (or nothing at all): the reader ran out before it could tell,
  // and calls that a truncation.  No stream is that short, so under -f it is
  // data to pass through like any other that lacks the signature.  A longer
  // input cut short stays a truncated stream.
  const bool tooShortForAStream = vqerr == VQ_UNEXPECTED_EOF &&
                                  streamNo == 1 && nFirst < kStreamHeaderLen;
  if ((vqerr == VQ_DATA_ERROR_MAGIC || tooShortForAStream) && streamNo == 1 &&
      forceOverwrite) {
    int ignored;
    VQX_vqReadClose(&ignored, vqf);
    passThrough(zStream, stream, first, nFirst);
    finishUncompress(zStream, stream);
    if (verbosity >= 2) std::fprintf(stderr, "\n    ");
    return true;
  }

  // Error path.
  if (vqf != nullptr) {
    int ignored;
    VQX_vqReadClose(&ignored, vqf);
  }
  switch (vqerr) {
    case VQ_CONFIG_ERROR:
      configError();
    case VQ_IO_ERROR:
      ioError();
    case VQ_DATA_ERROR:
      crcError();
    case VQ_MEM_ERROR:
      outOfMemory();
    case VQ_UNEXPECTED_EOF:
      compressedStreamEOF();
    case VQ_DATA_ERROR_MAGIC:
      if (streamNo == 1) {
        // Not compressed data at all: the caller reports it and removes
        // the output.
        if (zStream != stdin) std::fclose(zStream);
        if (stream != stdout) std::fclose(stream);
        return false;
      }
      // A complete stream followed by something that is not one.
      finishUncompress(zStream, stream);
      if (noisy)
        std::fprintf(stderr, "\n%s: %s: trailing garbage after EOF ignored\n",
                     progName, inName);
      return true;
    default:
      panic("decompress:unexpected error");
  }
}

// A failed test goes on with the next file, so its input must not stay
// open: a run over many damaged files would run out of descriptors.
void closeTestedInput(FILE *zStream) {
  if (zStream != stdin) std::fclose(zStream);
}

bool testStream(FILE *zStream) {
  Carry carry;
  int streamNo = 0;
  VQFILE *vqf = nullptr;

  if (std::ferror(zStream)) ioError();

  int vqerr = decodeStreams(zStream, nullptr, carry, streamNo, vqf,
                            "test:vqReadGetUnused");
  if (vqerr == VQ_STREAM_END) {
    if (std::ferror(zStream)) ioError();
    if (std::fclose(zStream) == EOF) ioError();
    if (verbosity >= 2) std::fprintf(stderr, "\n    ");
    return true;
  }

  if (vqf != nullptr) {
    int ignored;
    VQX_vqReadClose(&ignored, vqf);
  }
  // At verbosity 1 and above the per-file code has already written the name.
  auto prefix = [] {
    if (verbosity == 0) std::fprintf(stderr, "%s: %s: ", progName, inName);
  };
  switch (vqerr) {
    case VQ_CONFIG_ERROR:
      prefix();
      configError();
    case VQ_IO_ERROR:
      prefix();
      ioError();
    case VQ_DATA_ERROR:
      prefix();
      std::fprintf(stderr, "data integrity (CRC) error in data\n");
      closeTestedInput(zStream);
      return false;
    case VQ_MEM_ERROR:
      prefix();
      outOfMemory();
    case VQ_UNEXPECTED_EOF:
      prefix();
      std::fprintf(stderr, "file ends unexpectedly\n");
      closeTestedInput(zStream);
      return false;
    case VQ_DATA_ERROR_MAGIC:
      closeTestedInput(zStream);
      if (streamNo == 1) {
        prefix();
        std::fprintf(stderr, "bad magic number (file not created by vqpak)\n");
        return false;
      }
      if (noisy) {
        prefix();
        std::fprintf(stderr, "trailing garbage after EOF ignored\n");
      }
      return true;
    default:
      prefix();
      panic("test:unexpected error");
  }
}

// ---------------------------------------------------------------------------
// Per-file operations
// ---------------------------------------------------------------------------

// A refusal: the message has been written; note the failure and let the
// caller go on with the next file.
void refuse() { setExit(1); }

bool namedInput() { return srcMode != SRC_STDIN_TO_STDOUT; }

// Compressed data on a terminal is never what the user meant: refuse, and
// point at the help text.
void refuseTerminal(bool reading) {
  if (reading)
    std::fprintf(stderr, "%s: I won't read compressed data from a terminal.\n",
                 progName);
  else
    std::fprintf(stderr, "%s: I won't write compressed data to a terminal.\n",
                 progName);
  std::fprintf(stderr, "%s: For help, type: `%s --help'.\n", progName,
               progName);
  refuse();
}

// The checks below each refuse the current file (message and status 1) and
// return false when it must be skipped.  `label` is "input file", or
// "input" in test mode.
bool inputReadable(const char *label) {
  if (fileExists(inName)) return true;
  std::fprintf(stderr, "%s: Can't open %s %s: %s.\n", progName, label, inName,
               std::strerror(errno));
  refuse();
  return false;
}

bool inputNotDirectory() {
  if (!isDirectory(inName)) return true;
  std::fprintf(stderr, "%s: Input file %s is a directory.\n", progName,
               inName);
  refuse();
  return false;
}

// Compressing a compressed file again is almost always a slip of the
// fingers, so even -f does not override this.
bool inputNotCompressedName() {
  for (int i = 0; i < SM_N_SUFFIX_PAIRS; i++) {
    if (hasSuffix(inName, zSuffix[i])) {
      if (noisy)
        std::fprintf(stderr, "%s: Input file %s already has %s suffix.\n",
                     progName, inName, zSuffix[i]);
      refuse();
      return false;
    }
  }
  return true;
}

// Links, devices and the like are skipped unless forced: removing the input
// afterwards would remove the link, not the data it points at.
bool inputRegularUnlessForced() {
  if (forceOverwrite || !notAStandardFile(inName)) return true;
  if (noisy)
    std::fprintf(stderr, "%s: Input file %s is not a normal file.\n",
                 progName, inName);
  refuse();
  return false;
}

// Existing output under -f: removed, and a failure to remove it shows up as
// the create message a moment later.  Without -f: refused.
bool outputNameFree() {
  if (!fileExists(outName)) return true;
  if (forceOverwrite) {
    std::remove(outName);
    return true;
  }
  std::fprintf(stderr, "%s: Output file %s already exists.\n", progName,
               outName);
  refuse();
  return false;
}

// Removing an input with other hard links would not free its data and
// would surprise whoever uses the other names.
bool linkCountAcceptable() {
  if (forceOverwrite) return true;
  Int32 n = countHardLinks(inName);
  if (n <= 0) return true;
  std::fprintf(stderr, "%s: Input file %s has %d other link%s.\n", progName,
               inName, n, n > 1 ? "s" : "");
  refuse();
  return false;
}

// File-to-file only: the output name must be free and the input may be
// removed later; then its status is saved for the output.
bool prepareFileToFile() {
  if (!outputNameFree()) return false;
  if (!linkCountAcceptable()) return false;
  saveInputFileMetaInfo(inName);
  return true;
}

// Opens the input and creates the output of a file-to-file operation.
// Returns false after a refusal.
bool openFilePair(FILE *&inStr, FILE *&outStr) {
  inStr = std::fopen(inName, "rb");
  int inErrno = errno;
  outStr = fopen_output_safely(outName, "wb");
  if (outStr == nullptr) {
    std::fprintf(stderr, "%s: Can't create output file %s: %s.\n", progName,
                 outName, std::strerror(errno));
    if (inStr != nullptr) std::fclose(inStr);
    refuse();
    return false;
  }
  if (inStr == nullptr) {
    std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", progName,
                 inName, std::strerror(inErrno));
    std::fclose(outStr);
    refuse();
    return false;
  }
  return true;
}

void verboseNameColumn() {
  if (verbosity >= 1) {
    std::fprintf(stderr, "  %s: ", inName);
    pad(inName);
    std::fflush(stderr);
  }
}

// After a complete, closed output: stamp it with the input's times, and
// only then give up the input.
void finishFileToFile() {
  applySavedTimeInfoToOutputFile(outName);
  deleteOutputOnInterrupt = 0;
  if (!keepInputFiles && std::remove(inName) != 0) ioError();
}

bool openForCompress(FILE *&inStr, FILE *&outStr) {
  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      inStr = stdin;
      outStr = stdout;
      if (isatty(fileno(stdout))) {
        refuseTerminal(false);
        return false;
      }
      return true;
    case SRC_FILE_TO_STDOUT: {
      inStr = std::fopen(inName, "rb");
      int inErrno = errno;
      outStr = stdout;
      if (isatty(fileno(stdout))) {
        if (inStr != nullptr) std::fclose(inStr);
        refuseTerminal(false);
        return false;
      }
      if (inStr == nullptr) {
        std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", progName,
                     inName, std::strerror(inErrno));
        refuse();
        return false;
      }
      return true;
    }
    case SRC_FILE_TO_FILE:
      return openFilePair(inStr, outStr);
    default:
      panic("compress: bad srcMode");
  }
}

void compress(const Char *name) {
  deleteOutputOnInterrupt = 0;
  if (name == nullptr && srcMode != SRC_STDIN_TO_STDOUT)
    panic("compress: bad modes\n");

  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      copyFileName(inName, "(stdin)");
      copyFileName(outName, "(stdout)");
      break;
    case SRC_FILE_TO_FILE:
      copyFileName(inName, name);
      copyFileName(outName, name);
      std::strcat(outName, ".vqx");
      break;
    case SRC_FILE_TO_STDOUT:
      copyFileName(inName, name);
      copyFileName(outName, "(stdout)");
      break;
  }

  if (namedInput() && !inputReadable("input file")) return;
  if (!inputNotCompressedName()) return;
  if (namedInput() && !inputNotDirectory()) return;
  if (srcMode == SRC_FILE_TO_FILE) {
    if (!inputRegularUnlessForced()) return;
    if (!prepareFileToFile()) return;
  }

  FILE *inStr = nullptr;
  FILE *outStr = nullptr;
  if (!openForCompress(inStr, outStr)) return;

  verboseNameColumn();

  setOutputHandle(outStr);
  deleteOutputOnInterrupt = 1;
  compressStream(inStr, outStr);
  clearOutputHandle();

  if (srcMode == SRC_FILE_TO_FILE) finishFileToFile();
  deleteOutputOnInterrupt = 0;
}

bool openForUncompress(FILE *&inStr, FILE *&outStr) {
  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      inStr = stdin;
      outStr = stdout;
      if (isatty(fileno(stdin))) {
        refuseTerminal(true);
        return false;
      }
      return true;
    case SRC_FILE_TO_STDOUT:
      // Decompressed data on a terminal is fine: it is what the user has.
      inStr = std::fopen(inName, "rb");
      outStr = stdout;
      if (inStr == nullptr) {
        std::fprintf(stderr, "%s: Can't open input file %s:%s.\n", progName,
                     inName, std::strerror(errno));
        refuse();
        return false;
      }
      return true;
    case SRC_FILE_TO_FILE:
      return openFilePair(inStr, outStr);
    default:
      panic("uncompress: bad srcMode");
  }
}

// Derives the output name from a compressed name; false when no suffix
// applies and ".out" had to be appended instead.
bool mapCompressedName() {
  for (int i = 0; i < SM_N_SUFFIX_PAIRS; i++)
    if (mapSuffix(outName, zSuffix[i], unzSuffix[i])) return true;
  std::strcat(outName, ".out");
  return false;
}

void uncompress(const Char *name) {
  deleteOutputOnInterrupt = 0;
  if (name == nullptr && srcMode != SRC_STDIN_TO_STDOUT)
    panic("uncompress: bad modes\n");
  bool cantGuess = false;

  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      copyFileName(inName, "(stdin)");
      copyFileName(outName, "(stdout)");
      break;
    case SRC_FILE_TO_FILE:
      copyFileName(inName, name);
      copyFileName(outName, name);
      cantGuess = !mapCompressedName();
      break;
    case SRC_FILE_TO_STDOUT:
      copyFileName(inName, name);
      copyFileName(outName, "(stdout)");
      break;
  }

  if (namedInput() && !inputReadable("input file")) return;
  if (namedInput() && !inputNotDirectory()) return;
  if (srcMode == SRC_FILE_TO_FILE && !inputRegularUnlessForced()) return;
  if (cantGuess && noisy)
    std::fprintf(stderr, "%s: Can't guess original name for %s -- using %s\n",
                 progName, inName, outName);
  if (srcMode == SRC_FILE_TO_FILE && !prepareFileToFile()) return;

  FILE *inStr = nullptr;
  FILE *outStr = nullptr;
  if (!openForUncompress(inStr, outStr)) return;

  verboseNameColumn();

  setOutputHandle(outStr);
  deleteOutputOnInterrupt = 1;
  bool magicNumberOK = uncompressStream(inStr, outStr);
  clearOutputHandle();

  if (magicNumberOK) {
    if (srcMode == SRC_FILE_TO_FILE) finishFileToFile();
  } else {
    // Not compressed data: the (empty) output is of no use to anyone.
    unzFailsExist = true;
    deleteOutputOnInterrupt = 0;
    if (srcMode == SRC_FILE_TO_FILE && std::remove(outName) != 0) ioError();
  }
  deleteOutputOnInterrupt = 0;

  if (magicNumberOK) {
    if (verbosity >= 1) std::fprintf(stderr, "done\n");
  } else {
    setExit(2);
    if (verbosity >= 1)
      std::fprintf(stderr, "not a vqpak file.\n");
    else
      std::fprintf(stderr, "%s: %s is not a vqpak file.\n", progName, inName);
  }
}

// Testing reads only: it creates, removes and changes nothing, so none of
// the file-kind, link or output checks apply.
void testf(const Char *name) {
  deleteOutputOnInterrupt = 0;
  if (name == nullptr && srcMode != SRC_STDIN_TO_STDOUT)
    panic("testf: bad modes\n");
  copyFileName(outName, "(none)");
  copyFileName(inName, namedInput() ? name : "(stdin)");

  if (namedInput() && !inputReadable("input")) return;
  if (namedInput() && !inputNotDirectory()) return;

  FILE *inStr = nullptr;
  switch (srcMode) {
    case SRC_STDIN_TO_STDOUT:
      if (isatty(fileno(stdin))) {
        refuseTerminal(true);
        return;
      }
      inStr = stdin;
      break;
    case SRC_FILE_TO_STDOUT:
    case SRC_FILE_TO_FILE:
      inStr = std::fopen(inName, "rb");
      if (inStr == nullptr) {
        std::fprintf(stderr, "%s: Can't open input file %s:%s.\n", progName,
                     inName, std::strerror(errno));
        refuse();
        return;
      }
      break;
    default:
      panic("testf: bad srcMode");
  }

  verboseNameColumn();

  clearOutputHandle();
  bool allOK = testStream(inStr);

  if (allOK && verbosity >= 1) std::fprintf(stderr, "ok\n");
  if (!allOK) testFailsExist = true;
}

// Texts
// ---------------------------------------------------------------------------

void license() {
  std::fprintf(
      stderr,
      "vqpak, a lossless block-sorting file compressor.  Version %s.\n"
      "   \n"
      "   Copyright (C) 2026 the vqpak maintainers.\n"
      "   \n"
      "   vqpak is free software: anyone may use, copy, modify and pass it\n"
      "   on, with or without changes, under the permissive terms set out\n"
      "   in the vqpak-1.0.0 source distribution.\n"
      "   \n"
      "   The program is provided as it is, in the hope that it is useful,\n"
      "   but without any warranty of any kind, express or implied.  The\n"
      "   maintainers are not liable for any loss or damage that comes of\n"
      "   its use; you use it at your own risk.\n"
      "   \n",
      VQX_vqlibVersion());
}

void usage(const Char *fullProgName) {
  std::fprintf(
      stderr,
      "vqpak, a lossless block-sorting file compressor.  Version %s.\n"
      "\n"
      "   usage: %s [flags and input files in any order]\n"
      "\n"
      "   -h --help           print this message\n"
      "   -d --decompress     force decompression\n"
      "   -z --compress       force compression\n"
      "   -k --keep           keep (don't delete) input files\n"
      "   -f --force          overwrite existing output files\n"
      "   -t --test           test compressed file integrity\n"
      "   -c --stdout         output to standard out\n"
      "   -q --quiet          suppress noncritical error messages\n"
      "   -v --verbose        be verbose (a 2nd -v gives more)\n"
      "   -L --license        display software version & license\n"
      "   -V --version        display software version & license\n"
      "   -s --small          use less memory (at most 2500k)\n"
      "   -1 .. -9            set block size to 100k .. 900k\n"
      "   --fast              alias for -1\n"
      "   --best              alias for -9\n"
      "\n"
      "   If invoked as `vqpak', default action is to compress.\n"
      "              as `vqunpak',  default action is to decompress.\n"
      "              as `vqcat', default action is to decompress to stdout.\n"
      "\n"
      "   If no file names are given, vqpak compresses or decompresses\n"
      "   from standard input to standard output.  You can combine\n"
      "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n"
      "\n",
      VQX_vqlibVersion(), fullProgName);
}

void redundant(const Char *flag) {
  std::fprintf(stderr, "%s: %s is redundant in versions 0.9.5 and above\n",
               progName, flag);
}

// ---------------------------------------------------------------------------
// The argument list
// ---------------------------------------------------------------------------

void *myMalloc(Int32 n) {
  void *p = std::malloc(static_cast<size_t>(n));
  if (p == nullptr) outOfMemory();
  return p;
}

struct Cell {
  Char *name;
  Cell *link;
};

Cell *mkCell() {
  Cell *c = static_cast<Cell *>(myMalloc(sizeof(Cell)));
  c->name = nullptr;
  c->link = nullptr;
  return c;
}

// The words in order: VQPAK's, VQPA's, then the command line's.  Appending
// keeps a tail pointer so that a long command line (say, from xargs) is
// built in linear time.
class ArgList {
 public:
  ArgList() = default;
  ArgList(const ArgList &) = delete;
  ArgList &operator=(const ArgList &) = delete;
  ~ArgList() {
    while (head_ != nullptr) {
      Cell *next = head_->link;
      std::free(head_->name);
      std::free(head_);
      head_ = next;
    }
  }

  // Appends a private copy of `name`.
  void snocString(const Char *name) {
    Cell *c = mkCell();
    size_t n = std::strlen(name);
    c->name = static_cast<Char *>(myMalloc(static_cast<Int32>(n + 1)));
    std::memcpy(c->name, name, n + 1);
    if (tail_ == nullptr)
      head_ = c;
    else
      tail_->link = c;
    tail_ = c;
  }

  const Cell *head() const { return head_; }

 private:
  Cell *head_ = nullptr;
  Cell *tail_ = nullptr;
};

bool isWhite(UChar c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Splits the variable's value at white space; there is no quoting.  A word
// longer than a name buffer takes is cut, and its tail is dropped rather
// than made into a word of its own.
void addFlagsFromEnvVar(ArgList &argList, const Char *varName) {
  const Char *envbase = std::getenv(varName);
  if (envbase == nullptr) return;
  const UChar *p = reinterpret_cast<const UChar *>(envbase);
  for (;;) {
    while (*p != '\0' && isWhite(*p)) p++;
    if (*p == '\0') break;
    const UChar *start = p;
    while (*p != '\0' && !isWhite(*p)) p++;
    size_t len = static_cast<size_t>(p - start);
    if (len > static_cast<size_t>(FILE_NAME_LEN_MAX)) len = FILE_NAME_LEN_MAX;
    std::memcpy(tmpName, start, len);
    tmpName[len] = '\0';
    argList.snocString(tmpName);
  }
}

bool isFileNameWord(const Char *w, bool decode) {
  return w[0] != '-' || !decode;
}

// Sets *decode to false at "--" and tells whether the word is a file name.
bool classifyWord(const Char *w, bool &decode) {
  if (std::strcmp(w, "--") == 0) {
    decode = false;
    return false;
  }
  return isFileNameWord(w, decode);
}

[[noreturn]] void badFlag(const Char *word) {
  std::fprintf(stderr, "%s: Bad flag `%s'\n", progName, word);
  usage(progName);
  std::exit(1);
}

void applyShortFlags(const Char *word) {
  for (const Char *p = word + 1; *p != '\0'; p++) {
    switch (*p) {
      case 'c': srcMode = SRC_FILE_TO_STDOUT; break;
      case 'd': opMode = OP_DECOMPRESS; break;
      case 'z': opMode = OP_COMPRESS; break;
      case 'f': forceOverwrite = true; break;
      case 't': opMode = OP_TEST; break;
      case 'k': keepInputFiles = true; break;
      case 's': smallMode = true; break;
      case 'q': noisy = 0; break;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9':
        blockSize100k = *p - '0';
        break;
      case 'V':
      case 'L': license(); break;
      case 'v': verbosity++; break;
      case 'h':
        usage(progName);
        std::exit(0);
      default:
        badFlag(word);
    }
  }
}

void applyLongFlag(const Char *w) {
  auto is = [w](const char *s) { return std::strcmp(w, s) == 0; };
  if (is("--stdout")) srcMode = SRC_FILE_TO_STDOUT;
  else if (is("--decompress")) opMode = OP_DECOMPRESS;
  else if (is("--compress")) opMode = OP_COMPRESS;
  else if (is("--force")) forceOverwrite = true;
  else if (is("--test")) opMode = OP_TEST;
  else if (is("--keep")) keepInputFiles = true;
  else if (is("--small")) smallMode = true;
  else if (is("--quiet")) noisy = 0;
  else if (is("--version") || is("--license")) license();
  else if (is("--exponential")) workFactor = 1;
  else if (is("--repetitive-best") || is("--repetitive-fast")) redundant(w);
  else if (is("--fast")) blockSize100k = 1;
  else if (is("--best")) blockSize100k = 9;
  else if (is("--verbose")) verbosity++;
  else if (is("--help")) {
    usage(progName);
    std::exit(0);
  } else if (std::strncmp(w, "--", 2) == 0) badFlag(w);
}

void chooseModes() {
  srcMode = numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILE_TO_FILE;
  opMode = OP_COMPRESS;
  if (std::strstr(progName, "unpak") != nullptr ||
      std::strstr(progName, "UNPAK") != nullptr)
    opMode = OP_DECOMPRESS;
  if (std::strstr(progName, "qxcat") != nullptr ||
      std::strstr(progName, "QXCAT") != nullptr ||
      std::strstr(progName, "qcat") != nullptr ||
      std::strstr(progName, "QCAT") != nullptr) {
    opMode = OP_DECOMPRESS;
    srcMode = numFileNames == 0 ? SRC_STDIN_TO_STDOUT : SRC_FILE_TO_STDOUT;
  }
}

void parseFlags(const ArgList &argList) {
  // Short flags first, over the whole list, then long flags: a long flag
  // wins over a conflicting short one wherever they stand.
  for (const Cell *a = argList.head(); a != nullptr; a = a->link) {
    if (std::strcmp(a->name, "--") == 0) break;
    if (a->name[0] == '-' && a->name[1] != '-') applyShortFlags(a->name);
  }
  for (const Cell *a = argList.head(); a != nullptr; a = a->link) {
    if (std::strcmp(a->name, "--") == 0) break;
    applyLongFlag(a->name);
  }
}

void adjustAndCheckModes() {
  if (verbosity > 4) verbosity = 4;
  if (opMode == OP_COMPRESS && smallMode && blockSize100k > 2)
    blockSize100k = 2;
  if (opMode == OP_TEST && srcMode == SRC_FILE_TO_STDOUT) {
    std::fprintf(stderr, "%s: -c and -t cannot be used together.\n",
                 progName);
    std::exit(1);
  }
  if (srcMode == SRC_FILE_TO_STDOUT && numFileNames == 0)
    srcMode = SRC_STDIN_TO_STDOUT;
  if (srcMode == SRC_FILE_TO_FILE) installInterruptCatchers();
}

void runOperation(const Char *name) {
  switch (opMode) {
    case OP_COMPRESS: compress(name); break;
    case OP_DECOMPRESS: uncompress(name); break;
    default: testf(name); break;
  }
}

}  // namespace

IntNative main(IntNative argc, Char *argv[]) {
  if (sizeof(Int32) != 4 || sizeof(UInt32) != 4 || sizeof(Int16) != 2 ||
      sizeof(UChar) != 1 || sizeof(Char) != 1)
    configError();

  installFaultCatchers();

  copyFileName(inName, "(none)");
  copyFileName(outName, "(none)");
  // A process may be started with no argument vector at all.
  copyFileName(progNameReally,
               (argc > 0 && argv[0] != nullptr) ? argv[0] : "vqpak");
  progName = progNameReally;
  if (const Char *slash = std::strrchr(progNameReally, '/')) progName = slash + 1;

  ArgList argList;
  addFlagsFromEnvVar(argList, "VQPAK");
  addFlagsFromEnvVar(argList, "VQPA");
  for (int i = 1; i < argc; i++) argList.snocString(argv[i]);

  {
    bool decode = true;
    for (const Cell *a = argList.head(); a != nullptr; a = a->link) {
      if (!classifyWord(a->name, decode)) continue;
      numFileNames = numFileNames + 1;
      Int32 len = static_cast<Int32>(std::strlen(a->name));
      if (len > longestFileName) longestFileName = len;
    }
  }

  chooseModes();
  parseFlags(argList);
  adjustAndCheckModes();

  if (srcMode == SRC_STDIN_TO_STDOUT) {
    runOperation(nullptr);
  } else {
    if (opMode == OP_DECOMPRESS) unzFailsExist = false;
    if (opMode == OP_TEST) testFailsExist = false;
    bool decode = true;
    for (const Cell *a = argList.head(); a != nullptr; a = a->link) {
      if (!classifyWord(a->name, decode)) continue;
      numFilesProcessed = numFilesProcessed + 1;
      runOperation(a->name);
    }
  }

  if (opMode == OP_DECOMPRESS && unzFailsExist) {
    setExit(2);
    std::exit(exitValue);
  }
  if (opMode == OP_TEST && testFailsExist) {
    if (noisy)
      std::fprintf(stderr,
                   "\nYou can use the `vqpakrecover' program to attempt to "
                   "recover\ndata from undamaged sections of corrupted "
                   "files.\n\n");
    setExit(2);
    std::exit(exitValue);
  }
  return exitValue;
}
