// Joined streams through one record (VQX_vqDecompressNext) and one reader
// (VQX_vqReadNextStream): every call behaves as on a fresh record per
// stream, while the record keeps its memory and threads; and a threaded
// reader hands out every verified byte before it reports an error.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "decoder_configs.h"
#include "log_text.h"
#include "stream_compress.h"
#include "vqlib.h"

namespace {


// The whole input in one call; a failure gives "", which no test expects.
std::string compress(const std::string &data, int level) {
  std::string out = vqtest::compress_whole(data, level);
  EXPECT_FALSE(out.empty());
  return out;
}

using Config = vqtest::DecoderConfig;
constexpr const auto &kConfigs = vqtest::kDecoderConfigs;
using vqtest::open_decoder;

// What one call did, as the caller sees it.
struct Step {
  int ret;
  size_t used;
  std::string out;
  unsigned total_in;
  bool operator==(const Step &o) const = default;
};

// Decodes the joined streams in `in`, `in_piece` input bytes and
// `out_piece` bytes of room per call, until an error, a cut stream or the
// end of the input.  After each stream's end the next one is started
// either on the same record (`reuse`) or on a fresh one.
std::vector<Step> decode_all(const std::string &in, const Config &c, bool reuse,
                             size_t in_piece, size_t out_piece) {
  std::vector<Step> steps;
  vq_stream strm{};
  EXPECT_EQ(open_decoder(strm, c), VQ_OK);
  size_t pos = 0;
  std::string buf(out_piece, '\0');
  for (;;) {
    const size_t give = std::min(in_piece, in.size() - pos);
    strm.next_in = const_cast<char *>(in.data()) + pos;
    strm.avail_in = static_cast<unsigned>(give);
    strm.next_out = buf.data();
    strm.avail_out = static_cast<unsigned>(out_piece);
    Step s{VQX_vqDecompress(&strm), 0, {}, 0};
    s.used = give - strm.avail_in;
    s.out.assign(buf, 0, out_piece - strm.avail_out);
    s.total_in = strm.total_in_lo32;
    pos += s.used;
    steps.push_back(s);
    if (s.ret < 0) break;
    if (s.ret == VQ_OK && s.used == 0 && s.out.empty() && pos == in.size()) break;
    if (s.ret == VQ_STREAM_END) {
      if (pos == in.size()) break;
      if (reuse) {
        EXPECT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
      } else {
        VQX_vqDecompressEnd(&strm);
        strm = vq_stream{};
        EXPECT_EQ(open_decoder(strm, c), VQ_OK);
      }
    }
  }
  VQX_vqDecompressEnd(&strm);
  return steps;
}

std::string flip_bit(std::string s, size_t byte, int bit) {
  s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
  return s;
}

// Streams of every size, levels that change between them, and what can
// follow a stream: more streams, garbage, a damaged or cut one.
struct Joined {
  const char *name;
  std::string in;
};

std::vector<Joined> joined_inputs() {
  std::string tiny, levels;
  for (int i = 0; i < 120; i++) {
    const size_t n = i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 2000 + 37 * static_cast<size_t>(i);
    tiny += compress(vqtest::log_text(n, static_cast<unsigned>(i)), 9);
  }
  const int lv[] = {1, 1, 9, 2, 9, 9};
  for (int i = 0; i < 6; i++) {
    levels += compress(vqtest::log_text(150000 + 1000 * static_cast<size_t>(i), 100u + i), lv[i]);
    levels += compress("x", lv[(i + 1) % 6]);
  }
  const std::string a = compress(vqtest::log_text(90000, 7), 1), b = compress(vqtest::log_text(230000, 8), 1);
  return {
      {"120 tiny streams", tiny},
      {"levels that change", levels},
      {"trailing garbage", a + b + "garbage after the streams"},
      {"a damaged block in the second stream", a + flip_bit(b, b.size() / 2, 3) + a},
      {"a bad header for the third", a + b + flip_bit(a, 1, 0)},
      {"the last stream cut short", a + b + a.substr(0, a.size() / 2)},
  };
}

TEST(JoinedStreams, OneRecordBehavesAsAFreshRecordPerStream) {
  const std::vector<Joined> inputs = joined_inputs();
  const struct {
    size_t in, out;
  } pieces[] = {{size_t(1) << 22, size_t(1) << 22}, {7000, 3000}, {97, 1 << 16}};
  for (const Config &c : kConfigs) {
    for (const Joined &j : inputs) {
      for (const auto &p : pieces) {
        SCOPED_TRACE(std::string(c.name) + ", " + j.name + ", pieces " + std::to_string(p.in) +
                     "/" + std::to_string(p.out));
        const auto fresh = decode_all(j.in, c, false, p.in, p.out);
        const auto reused = decode_all(j.in, c, true, p.in, p.out);
        ASSERT_EQ(fresh.size(), reused.size());
        for (size_t k = 0; k < fresh.size(); k++)
          ASSERT_TRUE(fresh[k] == reused[k])
              << "call " << k << ": ret " << fresh[k].ret << "/" << reused[k].ret << ", used "
              << fresh[k].used << "/" << reused[k].used << ", out " << fresh[k].out.size()
              << "/" << reused[k].out.size();
      }
    }
  }
}

// Streams after the first of the same level take no memory of their own:
// once a record took a reader's worth of buffers per stream.  What a
// threaded record may still take after the first stream is its workers'
// memory, as the blocks call for more of them: a few buffers per thread,
// however many streams follow.
TEST(JoinedStreams, LaterStreamsOfTheSameLevelAllocateNothing) {
  std::string first, rest;
  first = compress(vqtest::log_text(60000, 1), 9);
  for (int i = 0; i < 400; i++)
    rest += compress(vqtest::log_text(i % 4 == 0 ? 30000 : static_cast<size_t>(i % 7), 10u + i), 9);
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    CountingAlloc mem;
    vq_stream strm{};
    mem.install(strm);
    ASSERT_EQ(open_decoder(strm, c), VQ_OK);
    const std::string in = first + rest;
    std::string out(1 << 20, '\0');
    strm.next_in = const_cast<char *>(in.data());
    strm.avail_in = static_cast<unsigned>(in.size());
    int after_first = -1, streams = 0;
    for (;;) {
      strm.next_out = out.data();
      strm.avail_out = static_cast<unsigned>(out.size());
      const int r = VQX_vqDecompress(&strm);
      ASSERT_TRUE(r == VQ_OK || r == VQ_STREAM_END) << r;
      if (r != VQ_STREAM_END) continue;
      if (++streams == 1) after_first = mem.alloc_calls;
      if (strm.avail_in == 0) break;
      ASSERT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
    }
    EXPECT_EQ(streams, 401);
    const int per_thread = 6;  // parser, vector, held bytes and runs, input copy, slack
    EXPECT_LE(mem.alloc_calls - after_first, per_thread * std::max(c.threads, 0))
        << "allocations after the first stream";
    VQX_vqDecompressEnd(&strm);
    EXPECT_EQ(mem.live(), 0u);
  }
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

void tiny_streams_start_no_thread(const std::string &in) {
  const int before = thread_count();
  vq_stream strm{};
  ASSERT_EQ(open_decoder(strm, {"four threads", 4, 0}), VQ_OK);
  std::string out(1 << 16, '\0');
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  int most = before;
  for (long stream = 0;; stream++) {
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    const int r = VQX_vqDecompress(&strm);
    // a started worker stays until the end, so a look now and then will do
    if (stream % 512 == 0) most = std::max(most, thread_count());
    ASSERT_EQ(r, VQ_STREAM_END);
    if (strm.avail_in == 0) break;
    ASSERT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
  }
  VQX_vqDecompressEnd(&strm);
  EXPECT_EQ(most, before);
}

// A worker starts only when a block is worth handing to one: a file of
// tiny streams is decoded by the calling thread alone, where it once
// started a thread per stream.  The long file is past the point where the
// marker scan gives up on it and skips: the candidate it left behind at
// the first skip once passed for a large block and started a worker.
TEST(JoinedStreams, TinyStreamsStartNoThread) {
  std::string varied, same;
  for (int i = 0; i < 300; i++) varied += compress(i % 2 ? "" : vqtest::log_text(100, 1u + i), 9);
  const std::string one = compress("x", 9);
  for (int i = 0; i < 150000; i++) same += one;
  for (const std::string *in : {&varied, &same}) tiny_streams_start_no_thread(*in);
}


TEST(JoinedStreams, NextOnlyAfterAStreamEnded) {
  const std::string s = compress(vqtest::log_text(50000, 3), 1);
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    vq_stream strm{};
    EXPECT_EQ(VQX_vqDecompressNext(&strm), VQ_PARAM_ERROR);
    ASSERT_EQ(open_decoder(strm, c), VQ_OK);
    EXPECT_EQ(VQX_vqDecompressNext(&strm), VQ_SEQUENCE_ERROR) << "before any input";
    // Mid-stream: refused, and the stream goes on undisturbed.
    std::string out(60000, '\0');
    strm.next_in = const_cast<char *>(s.data());
    strm.avail_in = static_cast<unsigned>(s.size() / 2);
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    EXPECT_EQ(VQX_vqDecompress(&strm), VQ_OK);
    EXPECT_EQ(VQX_vqDecompressNext(&strm), VQ_SEQUENCE_ERROR) << "mid-stream";
    strm.avail_in = static_cast<unsigned>(s.data() + s.size() - strm.next_in);
    EXPECT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
    EXPECT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
    // After an error: refused, and the error stays.
    const std::string junk = "not a stream";
    strm.next_in = const_cast<char *>(junk.data());
    strm.avail_in = static_cast<unsigned>(junk.size());
    EXPECT_EQ(VQX_vqDecompress(&strm), VQ_DATA_ERROR_MAGIC);
    EXPECT_EQ(VQX_vqDecompressNext(&strm), VQ_SEQUENCE_ERROR) << "after an error";
    VQX_vqDecompressEnd(&strm);
    // A compression record is not a decompression one.
    vq_stream comp{};
    ASSERT_EQ(VQX_vqCompressInit(&comp, 1, 0, 0), VQ_OK);
    EXPECT_EQ(VQX_vqDecompressNext(&comp), VQ_PARAM_ERROR);
    VQX_vqCompressEnd(&comp);
  }
}

FILE *file_with(const std::string &bytes) {
  FILE *f = tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return nullptr;
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

// One reader for every stream of a file, as the program reads them; the
// bytes after the last stream come back whole.
TEST(JoinedStreamsReader, OneHandleReadsEveryStream) {
  std::string in, want;
  for (int i = 0; i < 300; i++) {
    const std::string d = vqtest::log_text(i % 10 == 0 ? 120000 : static_cast<size_t>(i), 50u + i);
    in += compress(d, i < 150 ? 9 : 2);
    want += d;
  }
  in += "trailing bytes";
  for (int threads : {1, 4, 0}) {
    SCOPED_TRACE(threads);
    FILE *f = file_with(in);
    ASSERT_NE(f, nullptr);
    int err = VQ_OK;
    VQFILE *r = VQX_vqReadOpenThreads(&err, f, 0, 0, nullptr, 0, threads);
    ASSERT_NE(r, nullptr);
    VQX_vqReadNextStream(&err, r);
    EXPECT_EQ(err, VQ_SEQUENCE_ERROR) << "before the first stream ended";
    std::string got, buf(5000, '\0');
    int streams = 0;
    void *unused = nullptr;
    int n_unused = 0;
    for (;;) {
      const int n = VQX_vqRead(&err, r, buf.data(), static_cast<int>(buf.size()));
      got.append(buf, 0, static_cast<size_t>(n));
      if (err == VQ_OK) continue;
      ASSERT_EQ(err, VQ_STREAM_END);
      streams++;
      VQX_vqReadGetUnused(&err, r, &unused, &n_unused);
      ASSERT_EQ(err, VQ_OK);
      if (std::string(static_cast<char *>(unused), static_cast<size_t>(n_unused))
              .starts_with("trailing"))
        break;
      VQX_vqReadNextStream(&err, r);
      ASSERT_EQ(err, VQ_OK);
    }
    EXPECT_EQ(streams, 300);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(std::string(static_cast<char *>(unused), static_cast<size_t>(n_unused)),
              "trailing bytes");
    VQX_vqReadClose(&err, r);
    fclose(f);
  }
}

// A threaded reader writes only verified blocks, so what a call decoded
// before it met damage is good: the call hands it out, and the error comes
// with the next call and every one after.  A one-block file with a flipped
// bit in its end marker once gave no byte at all from a large read.
TEST(JoinedStreamsReader, VerifiedBytesComeOutBeforeTheError) {
  const std::string data = vqtest::log_text(40000, 9);
  const std::string z = compress(data, 9);
  const struct {
    const char *what;
    std::string file;
    int error;
  } cases[] = {
      {"end marker", flip_bit(z, z.size() - 8, 2), VQ_DATA_ERROR},
      {"combined CRC", flip_bit(z, z.size() - 3, 5), VQ_DATA_ERROR},
      {"cut after the block", z.substr(0, z.size() - 7), VQ_UNEXPECTED_EOF},
  };
  for (const auto &c : cases) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      FILE *f = file_with(c.file);
      ASSERT_NE(f, nullptr);
      int err = VQ_OK;
      VQFILE *r = VQX_vqReadOpenThreads(&err, f, 0, 0, nullptr, 0, threads);
      ASSERT_NE(r, nullptr);
      std::string buf(1 << 20, '\0');
      EXPECT_EQ(VQX_vqRead(&err, r, buf.data(), static_cast<int>(buf.size())),
                static_cast<int>(data.size()));
      EXPECT_EQ(err, VQ_OK);
      EXPECT_TRUE(buf.compare(0, data.size(), data) == 0);
      for (int again = 0; again < 2; again++) {
        EXPECT_EQ(VQX_vqRead(&err, r, buf.data(), static_cast<int>(buf.size())), 0);
        EXPECT_EQ(err, c.error);
      }
      VQX_vqReadClose(&err, r);
      fclose(f);
    }
  }
}

}  // namespace
