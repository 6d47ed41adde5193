// Buffered file interface: writers that compress into a caller's FILE* and
// readers that decompress from one, including the hand-over of the bytes a
// reader read past the end of its stream to the reader of the next stream.
//
// The tests work on real files in a scratch directory (and on /dev/full),
// because what this layer adds over the stream calls is its dealing with
// the standard I/O library: short writes, error indicators, end of file and
// the 5000-byte staging buffer between the file and the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "file_fixtures.h"
#include "vqlib.h"

namespace {

using vqtest::Bytes;
using vqtest::compress;
using vqtest::FilePtr;
using vqtest::Kind;
using vqtest::openFile;
using vqtest::readFile;
using vqtest::sample;
using vqtest::ScratchDir;
using vqtest::writeFile;

constexpr int kUnset = -100;  // a code no call reports: shows "not reported"

// Everything a writer hands out at close.  The counts start at values the
// close must overwrite.
struct Closed {
  int err = kUnset;
  unsigned inLo = 0xdeadbeef, inHi = 0xdeadbeef, outLo = 0xdeadbeef, outHi = 0xdeadbeef;
};

Closed closeWriter(VQFILE* w, int abandon) {
  Closed c;
  VQX_vqWriteClose64(&c.err, w, abandon, &c.inLo, &c.inHi, &c.outLo, &c.outHi);
  return c;
}

// Compresses `data` into a new file at `path`, `piece` bytes per write.
Closed writeThroughWriter(const std::filesystem::path& path, const Bytes& data, int level,
                          size_t piece) {
  FilePtr f = openFile(path, "wb");
  int err = kUnset;
  VQFILE* w = VQX_vqWriteOpen(&err, f.get(), level, 0, 0);
  EXPECT_EQ(err, VQ_OK);
  if (w == nullptr) return {};
  for (size_t at = 0; at < data.size(); at += piece) {
    int n = static_cast<int>(std::min(piece, data.size() - at));
    VQX_vqWrite(&err, w, const_cast<char*>(data.data()) + at, n);
    EXPECT_EQ(err, VQ_OK) << "write at " << at;
    if (err != VQ_OK) break;
  }
  Closed c = closeWriter(w, 0);
  EXPECT_EQ(c.err, VQ_OK);
  return c;
}

struct Drained {
  Bytes data;
  int err = kUnset;  // the code of the last call
};

// Reads from `r`, `piece` bytes per call, until it reports the end of the
// stream or an error.  Checks the count convention on the way: VQ_OK hands
// out exactly `piece` bytes, an error hands out none.
Drained drain(VQFILE* r, int piece) {
  Drained d;
  Bytes buf(static_cast<size_t>(piece));
  for (;;) {
    int n = VQX_vqRead(&d.err, r, buf.data(), piece);
    if (d.err != VQ_OK && d.err != VQ_STREAM_END) {
      EXPECT_EQ(n, 0) << "a failed read reports no bytes";
      return d;
    }
    if (d.err == VQ_OK) {
      EXPECT_EQ(n, piece);
    }
    EXPECT_GE(n, 0);
    EXPECT_LE(n, piece);
    d.data.insert(d.data.end(), buf.data(), buf.data() + std::max(n, 0));
    if (d.err == VQ_STREAM_END) return d;
    if (n <= 0) {
      ADD_FAILURE() << "VQ_OK without progress";
      return d;
    }
  }
}

// Opens a reader on `f`, drains it and closes it.
Drained readWholeStream(FILE* f, int piece, int small = 0, const Bytes& unused = {}) {
  int err = kUnset;
  VQFILE* r = VQX_vqReadOpen(&err, f, 0, small,
                             unused.empty() ? nullptr : const_cast<char*>(unused.data()),
                             static_cast<int>(unused.size()));
  EXPECT_EQ(err, VQ_OK);
  if (r == nullptr) return {};
  Drained d = drain(r, piece);
  VQX_vqReadClose(&err, r);
  EXPECT_EQ(err, VQ_OK);
  return d;
}

// ---- Writer --------------------------------------------------------------

TEST(BuffWriter, OpenedAndClosedAtOnceWritesTheEmptyStream) {
  ScratchDir dir;
  for (int level : {1, 5, 9}) {
    SCOPED_TRACE(level);
    FilePtr f = openFile(dir / "empty.vqx", "wb");
    int err = kUnset;
    VQFILE* w = VQX_vqWriteOpen(&err, f.get(), level, 0, 0);
    ASSERT_EQ(err, VQ_OK);
    ASSERT_NE(w, nullptr);
    // A zero-length write is accepted and adds nothing, not even to the file.
    char byte = 'x';
    VQX_vqWrite(&err, w, &byte, 0);
    EXPECT_EQ(err, VQ_OK);
    EXPECT_EQ(std::ftell(f.get()), 0L);
    Closed c = closeWriter(w, 0);
    EXPECT_EQ(c.err, VQ_OK);
    EXPECT_EQ(c.inLo, 0u);
    EXPECT_EQ(c.inHi, 0u);
    EXPECT_EQ(c.outLo, 14u);
    EXPECT_EQ(c.outHi, 0u);
    f.reset();
    EXPECT_EQ(readFile(dir / "empty.vqx"), vqtest::emptyStream(level));
  }
}

struct RoundTripCase {
  const char* name;
  Kind kind;
  size_t n;
  int level;
  size_t writePiece;
  int readPiece;
  int small;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class BuffRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(BuffRoundTrip, WriterThenReaderGivesTheDataBack) {
  const RoundTripCase& c = GetParam();
  ScratchDir dir;
  const Bytes data = sample(c.kind, c.n);
  Closed closed = writeThroughWriter(dir / "data.vqx", data, c.level, c.writePiece);
  const Bytes packed = readFile(dir / "data.vqx");
  EXPECT_EQ(closed.inLo, c.n);
  EXPECT_EQ(closed.inHi, 0u);
  EXPECT_EQ(closed.outLo, packed.size()) << "the output count is what reached the file";
  EXPECT_EQ(closed.outHi, 0u);
  ASSERT_GE(packed.size(), 14u);
  EXPECT_EQ(std::string(packed.data(), 4), std::string("VQh") + char('0' + c.level));
  // The writer's stream is the same one the one-shot call makes.
  EXPECT_EQ(packed, compress(data, c.level));

  FilePtr f = openFile(dir / "data.vqx", "rb");
  Drained back = readWholeStream(f.get(), c.readPiece, c.small);
  EXPECT_EQ(back.err, VQ_STREAM_END);
  EXPECT_TRUE(back.data == data) << "got " << back.data.size() << " of " << data.size();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuffRoundTrip,
    testing::Values(
        RoundTripCase{"Empty", Kind::Text, 0, 9, 1, 100, 0},
        RoundTripCase{"TextByteByByte", Kind::Text, 20000, 9, 1, 1, 0},
        // Three blocks; each block's output is many times the 5000-byte buffer.
        RoundTripCase{"RandomThreeBlocks", Kind::Random, 250000, 1, 5000, 4096, 0},
        RoundTripCase{"RandomThreeBlocksLowMemory", Kind::Random, 250000, 1, 7777, 65536, 1},
        RoundTripCase{"RunsInBigWrites", Kind::Run, 600000, 2, 100000, 5000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The handle record as the library lays it out.  VQFILE is opaque, and the
// 64-bit totals can be reached in a test only by giving a writer 4 GiB of
// history without compressing 4 GiB, i.e. by presetting the counters of the
// stream record embedded in the handle.  The test checks the mirror against
// what it knows (the file pointer, the writer flag and the back-pointer at
// the start of the stream's private state) before it writes through it.
struct HandleMirror {
  FILE* handle;
  char buf[VQ_MAX_UNUSED];
  int32_t bufN;
  unsigned char writing;
  vq_stream strm;
  int32_t lastErr;
  unsigned char initialisedOk;
};

// Opens a writer on `f` whose totals already stand just below a 4 GiB wrap.
VQFILE* writerNearWrap(FILE* f, unsigned inLo, unsigned inHi, unsigned outLo, unsigned outHi) {
  int err = kUnset;
  VQFILE* w = VQX_vqWriteOpen(&err, f, 9, 0, 0);
  EXPECT_EQ(err, VQ_OK);
  if (w == nullptr) return nullptr;
  auto* h = static_cast<HandleMirror*>(w);
  bool layoutMatches = h->handle == f && h->writing == 1 && h->initialisedOk == 1 &&
                       h->strm.state != nullptr &&
                       *static_cast<vq_stream**>(h->strm.state) == &h->strm;
  EXPECT_TRUE(layoutMatches) << "the handle layout changed; update HandleMirror";
  if (!layoutMatches) {
    VQX_vqWriteClose(nullptr, w, 1, nullptr, nullptr);
    return nullptr;
  }
  h->strm.total_in_lo32 = inLo;
  h->strm.total_in_hi32 = inHi;
  h->strm.total_out_lo32 = outLo;
  h->strm.total_out_hi32 = outHi;
  return w;
}

TEST(BuffWriter, TotalsAbove4GiBComeOutInBothHalves) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Random, 1000);
  FilePtr f = openFile(dir / "big.vqx", "wb");
  VQFILE* w = writerNearWrap(f.get(), 0xffffff00u, 1, 0xfffffff0u, 2);
  ASSERT_NE(w, nullptr);
  int err = kUnset;
  VQX_vqWrite(&err, w, const_cast<char*>(data.data()), 1000);
  ASSERT_EQ(err, VQ_OK);
  Closed c = closeWriter(w, 0);
  ASSERT_EQ(c.err, VQ_OK);
  f.reset();
  const Bytes packed = readFile(dir / "big.vqx");
  // 0xffffff00 + 1000 wraps to 744; 0xfffffff0 + size wraps to size - 16.
  EXPECT_EQ(c.inLo, 744u);
  EXPECT_EQ(c.inHi, 2u);
  EXPECT_EQ(c.outLo, packed.size() - 16);
  EXPECT_EQ(c.outHi, 3u);
  // The counters are bookkeeping only: the stream is the ordinary one.
  EXPECT_EQ(packed, compress(data, 9));
}

TEST(BuffWriter, ThirtyTwoBitCloseHandsOutTheLowHalves) {
  ScratchDir dir;
  FilePtr f = openFile(dir / "big.vqx", "wb");
  VQFILE* w = writerNearWrap(f.get(), 0xfffffffeu, 7, 0xfffffff8u, 7);
  ASSERT_NE(w, nullptr);
  int err = kUnset;
  char two[2] = {'a', 'b'};
  VQX_vqWrite(&err, w, two, 2);
  ASSERT_EQ(err, VQ_OK);
  unsigned in = 0xdeadbeef, out = 0xdeadbeef;
  VQX_vqWriteClose(&err, w, 0, &in, &out);
  ASSERT_EQ(err, VQ_OK);
  f.reset();
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, readFile(dir / "big.vqx").size() - 8);
}

TEST(BuffWriter, OutParametersAreOptional) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Text, 3000);
  {
    FilePtr f = openFile(dir / "quiet.vqx", "wb");
    VQFILE* w = VQX_vqWriteOpen(nullptr, f.get(), 9, 0, 0);
    ASSERT_NE(w, nullptr);
    VQX_vqWrite(nullptr, w, const_cast<char*>(data.data()), static_cast<int>(data.size()));
    VQX_vqWriteClose64(nullptr, w, 0, nullptr, nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(readFile(dir / "quiet.vqx"), compress(data, 9));
}

TEST(BuffWriter, AbandonLeavesTheStreamUnfinishedButCounts) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Text, 1000);
  FilePtr f = openFile(dir / "cut.vqx", "wb");
  int err = kUnset;
  VQFILE* w = VQX_vqWriteOpen(&err, f.get(), 9, 0, 0);
  ASSERT_NE(w, nullptr);
  VQX_vqWrite(&err, w, const_cast<char*>(data.data()), 1000);
  ASSERT_EQ(err, VQ_OK);
  Closed c = closeWriter(w, 1);
  EXPECT_EQ(c.err, VQ_OK);
  EXPECT_EQ(c.inLo, 1000u);
  EXPECT_EQ(c.inHi, 0u);
  EXPECT_EQ(c.outLo, 0u) << "no block was complete, so nothing was produced";
  EXPECT_EQ(c.outHi, 0u);
  f.reset();
  EXPECT_TRUE(readFile(dir / "cut.vqx").empty());
}

struct OpenArgs {
  const char* name;
  bool nullFile;
  int level, verbosity, workFactor;
  int expect;
};

void PrintTo(const OpenArgs& c, std::ostream* os) { *os << c.name; }

class BuffWriterOpen : public testing::TestWithParam<OpenArgs> {};

TEST_P(BuffWriterOpen, ChecksItsArguments) {
  const OpenArgs& a = GetParam();
  ScratchDir dir;
  FilePtr f = openFile(dir / "out.vqx", "wb");
  int err = kUnset;
  VQFILE* w = VQX_vqWriteOpen(&err, a.nullFile ? nullptr : f.get(), a.level, a.verbosity,
                              a.workFactor);
  EXPECT_EQ(err, a.expect);
  EXPECT_EQ(w != nullptr, a.expect == VQ_OK);
  if (w != nullptr) {
    Closed c = closeWriter(w, 0);
    EXPECT_EQ(c.err, VQ_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuffWriterOpen,
    testing::Values(OpenArgs{"NullFile", true, 9, 0, 0, VQ_PARAM_ERROR},
                    OpenArgs{"Level0", false, 0, 0, 0, VQ_PARAM_ERROR},
                    OpenArgs{"Level10", false, 10, 0, 0, VQ_PARAM_ERROR},
                    OpenArgs{"VerbosityNegative", false, 9, -1, 0, VQ_PARAM_ERROR},
                    OpenArgs{"Verbosity5", false, 9, 5, 0, VQ_PARAM_ERROR},
                    OpenArgs{"WorkFactorNegative", false, 9, 0, -1, VQ_PARAM_ERROR},
                    OpenArgs{"WorkFactor251", false, 9, 0, 251, VQ_PARAM_ERROR},
                    OpenArgs{"Level1", false, 1, 0, 0, VQ_OK},
                    OpenArgs{"WorkFactor250", false, 9, 0, 250, VQ_OK},
                    OpenArgs{"Verbosity4", false, 9, 4, 30, VQ_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that refuses writes.  The write (when it produces output) and the
// close both report VQ_IO_ERROR and keep the handle; an abandoning close
// still refuses while the file's error indicator is set, and releases the
// handle once the caller has cleared it.  (The release itself is checked by
// the leak checker of the sanitizer build.)
struct FailingFile {
  const char* name;
  const char* path;  // null: a scratch file opened for reading only
  bool unbuffered;   // unbuffered: every compressed chunk hits the file at once
  size_t n;          // bytes written at level 1: above 100000, blocks come out
  int writeErr;
  int closeErr;
};

void PrintTo(const FailingFile& c, std::ostream* os) { *os << c.name; }

class BuffWriterFailingFile : public testing::TestWithParam<FailingFile> {};

TEST_P(BuffWriterFailingFile, ReportsIoErrorAndKeepsTheHandle) {
  const FailingFile& c = GetParam();
  ScratchDir dir;
  FilePtr f;
  if (c.path != nullptr) {
    f = openFile(c.path, "wb");
  } else {
    writeFile(dir / "readonly", {});
    f = openFile(dir / "readonly", "rb");
  }
  ASSERT_NE(f, nullptr);
  if (c.unbuffered) {
    ASSERT_EQ(std::setvbuf(f.get(), nullptr, _IONBF, 0), 0);
  }
  const Bytes data = sample(Kind::Random, c.n);
  int err = kUnset;
  VQFILE* w = VQX_vqWriteOpen(&err, f.get(), 1, 0, 0);
  ASSERT_EQ(err, VQ_OK);
  ASSERT_NE(w, nullptr);

  VQX_vqWrite(&err, w, const_cast<char*>(data.data()), static_cast<int>(data.size()));
  EXPECT_EQ(err, c.writeErr);
  Closed first = closeWriter(w, 0);
  EXPECT_EQ(first.err, c.closeErr);
  ASSERT_NE(std::ferror(f.get()), 0);

  Closed abandoned = closeWriter(w, 1);
  EXPECT_EQ(abandoned.err, VQ_IO_ERROR) << "the error indicator is still set";

  std::clearerr(f.get());
  Closed released = closeWriter(w, 1);
  EXPECT_EQ(released.err, VQ_OK);
  EXPECT_LE(released.inLo, c.n);
  EXPECT_EQ(released.inHi, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuffWriterFailingFile,
    testing::Values(
        FailingFile{"DeviceFullDuringWrite", "/dev/full", true, 300000, VQ_IO_ERROR, VQ_IO_ERROR},
        // Buffered by the FILE until the close flushes it.
        FailingFile{"DeviceFullAtFlush", "/dev/full", false, 1000, VQ_OK, VQ_IO_ERROR},
        FailingFile{"OpenedReadOnly", nullptr, false, 300000, VQ_IO_ERROR, VQ_IO_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuffFile, OpenRefusesAFileWithItsErrorIndicatorSet) {
  ScratchDir dir;
  FilePtr f = openFile(dir / "wo", "wb");
  ASSERT_EQ(std::fgetc(f.get()), EOF);  // reading a write-only file sets the indicator
  ASSERT_NE(std::ferror(f.get()), 0);
  int err = kUnset;
  EXPECT_EQ(VQX_vqWriteOpen(&err, f.get(), 9, 0, 0), nullptr);
  EXPECT_EQ(err, VQ_IO_ERROR);
  err = kUnset;
  EXPECT_EQ(VQX_vqReadOpen(&err, f.get(), 0, 0, nullptr, 0), nullptr);
  EXPECT_EQ(err, VQ_IO_ERROR);
}

// ---- Wrong handle kinds and bad arguments ----------------------------------

TEST(BuffFile, NullHandles) {
  int err = kUnset;
  char buf[8] = {};
  VQX_vqWrite(&err, nullptr, buf, 8);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  err = kUnset;
  VQX_vqWriteClose(&err, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(err, VQ_OK);
  err = kUnset;
  EXPECT_EQ(VQX_vqRead(&err, nullptr, buf, 8), 0);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  void* unused = nullptr;
  int nUnused = 0;
  err = kUnset;
  VQX_vqReadGetUnused(&err, nullptr, &unused, &nUnused);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  err = kUnset;
  VQX_vqReadClose(&err, nullptr);
  EXPECT_EQ(err, VQ_OK);
}

TEST(BuffFile, BadBuffersAndLengthsOnLiveHandles) {
  ScratchDir dir;
  writeFile(dir / "s.vqx", compress(sample(Kind::Text, 500)));
  FilePtr out = openFile(dir / "out.vqx", "wb");
  FilePtr in = openFile(dir / "s.vqx", "rb");
  int err = kUnset;
  VQFILE* w = VQX_vqWriteOpen(&err, out.get(), 9, 0, 0);
  VQFILE* r = VQX_vqReadOpen(&err, in.get(), 0, 0, nullptr, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  char buf[16] = {};

  VQX_vqWrite(&err, w, nullptr, 4);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  VQX_vqWrite(&err, w, buf, -1);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqRead(&err, r, nullptr, 4), 0);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqRead(&err, r, buf, -1), 0);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  err = kUnset;
  EXPECT_EQ(VQX_vqRead(&err, r, buf, 0), 0);
  EXPECT_EQ(err, VQ_OK);
  // The refused calls took nothing: the reader still reads the whole stream.
  Drained d = drain(r, 100);
  EXPECT_EQ(d.err, VQ_STREAM_END);
  EXPECT_EQ(d.data, sample(Kind::Text, 500));

  VQX_vqReadClose(&err, r);
  EXPECT_EQ(err, VQ_OK);
  VQX_vqWriteClose(&err, w, 1, nullptr, nullptr);
  EXPECT_EQ(err, VQ_OK);
}

TEST(BuffFile, EachHandleRefusesTheOtherKindsCallsAndStaysUsable) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Text, 2000);
  writeFile(dir / "s.vqx", compress(data));
  FilePtr out = openFile(dir / "out.vqx", "wb");
  FilePtr in = openFile(dir / "s.vqx", "rb");
  int err = kUnset;
  VQFILE* w = VQX_vqWriteOpen(&err, out.get(), 9, 0, 0);
  VQFILE* r = VQX_vqReadOpen(&err, in.get(), 0, 0, nullptr, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  char buf[64] = {};

  VQX_vqWrite(&err, r, buf, 10);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR);
  VQX_vqWriteClose(&err, r, 0, nullptr, nullptr);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR);
  EXPECT_EQ(VQX_vqRead(&err, w, buf, 10), 0);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR);
  VQX_vqReadClose(&err, w);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR);

  // Both handles survived the refused closes and work normally.
  VQX_vqWrite(&err, w, const_cast<char*>(data.data()), static_cast<int>(data.size()));
  EXPECT_EQ(err, VQ_OK);
  Closed c = closeWriter(w, 0);
  EXPECT_EQ(c.err, VQ_OK);
  Drained d = drain(r, 4096);
  EXPECT_EQ(d.err, VQ_STREAM_END);
  EXPECT_EQ(d.data, data);
  VQX_vqReadClose(&err, r);
  EXPECT_EQ(err, VQ_OK);
  out.reset();
  EXPECT_EQ(readFile(dir / "out.vqx"), compress(data));
}

// ---- Reader ----------------------------------------------------------------

enum class Unused { Null, Buffer };

struct ReadOpenArgs {
  const char* name;
  bool nullFile;
  int verbosity, small;
  Unused unused;
  int nUnused;
  int expect;
};

void PrintTo(const ReadOpenArgs& c, std::ostream* os) { *os << c.name; }

class BuffReaderOpen : public testing::TestWithParam<ReadOpenArgs> {};

TEST_P(BuffReaderOpen, ChecksItsArguments) {
  const ReadOpenArgs& a = GetParam();
  ScratchDir dir;
  writeFile(dir / "empty", {});
  FilePtr f = openFile(dir / "empty", "rb");
  Bytes unused(VQ_MAX_UNUSED + 1, 'u');
  int err = kUnset;
  VQFILE* r = VQX_vqReadOpen(&err, a.nullFile ? nullptr : f.get(), a.verbosity, a.small,
                             a.unused == Unused::Null ? nullptr : unused.data(), a.nUnused);
  EXPECT_EQ(err, a.expect);
  EXPECT_EQ(r != nullptr, a.expect == VQ_OK);
  if (r != nullptr) {
    VQX_vqReadClose(&err, r);
    EXPECT_EQ(err, VQ_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuffReaderOpen,
    testing::Values(
        ReadOpenArgs{"NullFile", true, 0, 0, Unused::Null, 0, VQ_PARAM_ERROR},
        ReadOpenArgs{"Small2", false, 0, 2, Unused::Null, 0, VQ_PARAM_ERROR},
        ReadOpenArgs{"SmallNegative", false, 0, -1, Unused::Null, 0, VQ_PARAM_ERROR},
        ReadOpenArgs{"VerbosityNegative", false, -1, 0, Unused::Null, 0, VQ_PARAM_ERROR},
        ReadOpenArgs{"Verbosity5", false, 5, 0, Unused::Null, 0, VQ_PARAM_ERROR},
        ReadOpenArgs{"NullUnusedWithCount", false, 0, 0, Unused::Null, 1, VQ_PARAM_ERROR},
        ReadOpenArgs{"NegativeUnusedCount", false, 0, 0, Unused::Buffer, -1, VQ_PARAM_ERROR},
        ReadOpenArgs{"Unused5001", false, 0, 0, Unused::Buffer, 5001, VQ_PARAM_ERROR},
        ReadOpenArgs{"Unused5000", false, 0, 0, Unused::Buffer, 5000, VQ_OK},
        ReadOpenArgs{"NullUnusedZero", false, 0, 0, Unused::Null, 0, VQ_OK},
        ReadOpenArgs{"BufferUnusedZero", false, 0, 0, Unused::Buffer, 0, VQ_OK},
        ReadOpenArgs{"SmallVerbose", false, 4, 1, Unused::Null, 0, VQ_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes given at open are the stream's first bytes: the reader takes them
// before anything from the file, up to a whole stream held in them alone.
TEST(BuffReader, UnusedBytesAtOpenComeBeforeTheFile) {
  struct Case {
    const char* name;
    Kind kind;
    size_t n;
    size_t split;  // bytes of the stream handed over at open; the rest is in the file
  };
  const Case cases[] = {{"FullHandOver", Kind::Random, 20000, VQ_MAX_UNUSED},
                        {"WholeStreamHandedOver", Kind::Text, 3000, SIZE_MAX},
                        {"OneByteHandedOver", Kind::Text, 3000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Bytes data = sample(c.kind, c.n);
    const Bytes packed = compress(data);
    size_t split = std::min(c.split, packed.size());
    ASSERT_LE(split, size_t{VQ_MAX_UNUSED});
    writeFile(dir / "rest", Bytes(packed.begin() + static_cast<long>(split), packed.end()));
    FilePtr f = openFile(dir / "rest", "rb");
    Drained d = readWholeStream(f.get(), 1000, 0,
                                Bytes(packed.begin(), packed.begin() + static_cast<long>(split)));
    EXPECT_EQ(d.err, VQ_STREAM_END);
    EXPECT_TRUE(d.data == data);
  }
}

// A file of several streams, read the way a program reads it: at each end
// of stream the bytes the reader read past the end are handed to the next
// reader.  The hand-back must be exactly the bytes from the end of the stream
// to the file position: no more (they would belong to nobody) and no fewer
// (the next stream would start in the wrong place).
struct Part {
  Kind kind;
  size_t n;
  int level;
};

struct ConcatCase {
  const char* name;
  std::vector<Part> parts;
};

void PrintTo(const ConcatCase& c, std::ostream* os) { *os << c.name; }

class BuffConcatenated : public testing::TestWithParam<ConcatCase> {};

TEST_P(BuffConcatenated, ReadersHandOverTheBytesPastEachStream) {
  const ConcatCase& c = GetParam();
  ScratchDir dir;
  std::vector<Bytes> datas, packeds;
  Bytes file;
  for (size_t i = 0; i < c.parts.size(); i++) {
    datas.push_back(sample(c.parts[i].kind, c.parts[i].n, static_cast<uint32_t>(i + 1)));
    packeds.push_back(compress(datas.back(), c.parts[i].level));
    file.insert(file.end(), packeds.back().begin(), packeds.back().end());
  }
  writeFile(dir / "multi.vqx", file);
  FilePtr f = openFile(dir / "multi.vqx", "rb");

  Bytes carry;
  size_t streamNo = 0;
  long nextStart = 0;
  for (;;) {
    SCOPED_TRACE(streamNo);
    ASSERT_LT(streamNo, c.parts.size()) << "more streams than were written";
    int err = kUnset;
    VQFILE* r = VQX_vqReadOpen(&err, f.get(), 0, 0, carry.empty() ? nullptr : carry.data(),
                               static_cast<int>(carry.size()));
    ASSERT_NE(r, nullptr);
    Drained d = drain(r, 3000);
    ASSERT_EQ(d.err, VQ_STREAM_END);
    EXPECT_TRUE(d.data == datas[streamNo]);
    nextStart += static_cast<long>(packeds[streamNo].size());

    void* unused = nullptr;
    int nUnused = -1;
    VQX_vqReadGetUnused(&err, r, &unused, &nUnused);
    ASSERT_EQ(err, VQ_OK);
    ASSERT_GE(nUnused, 0);
    ASSERT_LE(nUnused, VQ_MAX_UNUSED);
    EXPECT_EQ(std::ftell(f.get()) - nUnused, nextStart);
    carry.assign(static_cast<char*>(unused), static_cast<char*>(unused) + nUnused);
    EXPECT_TRUE(std::equal(carry.begin(), carry.end(), file.begin() + nextStart));
    VQX_vqReadClose(&err, r);
    EXPECT_EQ(err, VQ_OK);
    streamNo++;

    if (carry.empty()) {
      int ch = std::fgetc(f.get());
      if (ch == EOF) break;
      std::ungetc(ch, f.get());
    }
  }
  EXPECT_EQ(streamNo, c.parts.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuffConcatenated,
    testing::Values(
        ConcatCase{"TwoInOneChunk", {{Kind::Text, 1000, 9}, {Kind::Text, 2000, 5}}},
        ConcatCase{"FirstSpansManyChunks", {{Kind::Random, 30000, 1}, {Kind::Text, 500, 9}}},
        ConcatCase{"EmptyStreams", {{Kind::Text, 0, 9}, {Kind::Text, 300, 9}, {Kind::Text, 0, 3}}},
        ConcatCase{"ThreeMixed",
                   {{Kind::Random, 12000, 9}, {Kind::Run, 50000, 9}, {Kind::Random, 7000, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuffReader, TruncatedFileGivesUnexpectedEof) {
  const Bytes packed = compress(sample(Kind::Random, 30000), 1);
  // Cut: nothing at all, inside the header, inside the block header, in the
  // middle of the block, and the last byte of the trailer.
  const size_t cuts[] = {0, 3, 12, packed.size() / 2, packed.size() - 1};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    ScratchDir dir;
    writeFile(dir / "cut.vqx", Bytes(packed.begin(), packed.begin() + static_cast<long>(cut)));
    FilePtr f = openFile(dir / "cut.vqx", "rb");
    // One read larger than the data: even the last cut, after every byte
    // was produced, must not pass for a complete stream.
    Drained d = readWholeStream(f.get(), 40000);
    EXPECT_EQ(d.err, VQ_UNEXPECTED_EOF);
  }
}

TEST(BuffReader, DamagedInputIsReported) {
  const Bytes data = sample(Kind::Text, 5000);
  Bytes crcFlipped = compress(data);
  crcFlipped[10] ^= 0x01;  // the first byte of the block CRC (the block follows the header)
  Bytes badLevel = compress(data);
  badLevel[3] = '0';
  struct Case {
    const char* name;
    Bytes file;
    int expect;
  };
  const Case cases[] = {{"NotCompressed", data, VQ_DATA_ERROR_MAGIC},
                        {"LevelDigitZero", badLevel, VQ_DATA_ERROR_MAGIC},
                        {"BlockCrcMismatch", crcFlipped, VQ_DATA_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "bad", c.file);
    FilePtr f = openFile(dir / "bad", "rb");
    Drained d = readWholeStream(f.get(), 100000);
    EXPECT_EQ(d.err, c.expect);
  }
}

TEST(BuffReader, ReadPastTheEndOfTheStream) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Text, 1000);
  writeFile(dir / "s.vqx", compress(data));
  FilePtr f = openFile(dir / "s.vqx", "rb");
  int err = kUnset;
  VQFILE* r = VQX_vqReadOpen(&err, f.get(), 0, 0, nullptr, 0);
  ASSERT_NE(r, nullptr);
  Bytes buf(4000);

  // Asking for more than the stream holds ends it with the smaller count.
  EXPECT_EQ(VQX_vqRead(&err, r, buf.data(), 4000), 1000);
  EXPECT_EQ(err, VQ_STREAM_END);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));

  // The stream is finished: a further read is out of sequence, and it
  // replaces the end-of-stream result, so the hand-back is refused too.
  EXPECT_EQ(VQX_vqRead(&err, r, buf.data(), 4000), 0);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR);
  void* unused = nullptr;
  int nUnused = -1;
  VQX_vqReadGetUnused(&err, r, &unused, &nUnused);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR);
  VQX_vqReadClose(&err, r);
  EXPECT_EQ(err, VQ_OK);
}

TEST(BuffReader, HandBackOnlyAtTheEndOfTheStream) {
  ScratchDir dir;
  writeFile(dir / "s.vqx", compress(sample(Kind::Text, 1000)));
  FilePtr f = openFile(dir / "s.vqx", "rb");
  int err = kUnset;
  VQFILE* r = VQX_vqReadOpen(&err, f.get(), 0, 0, nullptr, 0);
  ASSERT_NE(r, nullptr);
  void* unused = nullptr;
  int nUnused = -1;
  char buf[4000];

  VQX_vqReadGetUnused(&err, r, &unused, &nUnused);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR) << "straight after open";
  EXPECT_EQ(VQX_vqRead(&err, r, buf, 100), 100);
  EXPECT_EQ(err, VQ_OK);
  VQX_vqReadGetUnused(&err, r, &unused, &nUnused);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR) << "in the middle of the stream";
  EXPECT_EQ(nUnused, -1);

  EXPECT_EQ(VQX_vqRead(&err, r, buf, 4000), 900);
  ASSERT_EQ(err, VQ_STREAM_END);
  VQX_vqReadGetUnused(&err, r, &unused, nullptr);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  VQX_vqReadClose(&err, r);
  EXPECT_EQ(err, VQ_OK);
}

}  // namespace
