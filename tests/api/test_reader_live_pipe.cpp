// Buffered reader on a live pipe: the reader must touch the file only when
// the decoder actually needs more input.  A probe of the file while the
// staging buffer still holds compressed bytes blocks a caller whose peer
// keeps the pipe open (the data it already has cannot be handed out until
// more arrives), and on a non-blocking descriptor it leaves the file's
// error indicator set, so that the next read fails although every byte it
// needs is already buffered.  The non-blocking pipe makes that second
// symptom deterministic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "file_fixtures.h"
#include "vqlib.h"

namespace {

using vqtest::Bytes;
using vqtest::compress;
using vqtest::Kind;
using vqtest::sample;

// A pipe whose read end is non-blocking and wrapped in a FILE; the write
// end stays open for the whole test, so the reader never sees end of file.
class LivePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK), 0);
  }
  void TearDown() override {
    if (in_ != nullptr) std::fclose(in_);
    else if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void put(const Bytes& b) {
    ASSERT_EQ(write(fds_[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  FILE* reader() {
    in_ = fdopen(fds_[0], "rb");
    return in_;
  }

  int fds_[2] = {-1, -1};
  FILE* in_ = nullptr;
};

TEST_F(LivePipe, ReaderDrainsBufferedInputWithoutProbingTheFile) {
  // One small stream padded to exactly one staging buffer: the first refill
  // takes everything the pipe holds, and the whole stream is then decoded
  // from the buffer, over several calls, with the pipe empty.
  const Bytes data = sample(Kind::Text, 3000);
  const Bytes stream = compress(data);
  ASSERT_LT(stream.size(), static_cast<size_t>(VQ_MAX_UNUSED));
  Bytes padded = stream;
  padded.resize(VQ_MAX_UNUSED, 'x');
  put(padded);

  FILE* f = reader();
  ASSERT_NE(f, nullptr);
  int err = 99;
  VQFILE* b = VQX_vqReadOpen(&err, f, 0, 0, nullptr, 0);
  ASSERT_NE(b, nullptr);

  Bytes out;
  char buf[1000];
  for (int call = 0; call < 10; call++) {
    SCOPED_TRACE(call);
    const int n = VQX_vqRead(&err, b, buf, sizeof buf);
    out.insert(out.end(), buf, buf + n);
    if (err == VQ_STREAM_END) break;
    ASSERT_EQ(err, VQ_OK);
    ASSERT_EQ(n, static_cast<int>(sizeof buf));
  }
  EXPECT_EQ(err, VQ_STREAM_END);
  EXPECT_EQ(out, data);
  EXPECT_FALSE(std::ferror(f));

  // The padding behind the stream is handed back whole.
  void* unused = nullptr;
  int nUnused = -1;
  VQX_vqReadGetUnused(&err, b, &unused, &nUnused);
  EXPECT_EQ(err, VQ_OK);
  EXPECT_EQ(nUnused, static_cast<int>(VQ_MAX_UNUSED - stream.size()));
  VQX_vqReadClose(&err, b);
  EXPECT_EQ(err, VQ_OK);
}

}  // namespace
