// Library-wide conventions: the internal-error report, the version text, the
// result-code names, the checks every entry point makes on its stream record,
// the 64-bit byte totals, and the handful of choices the handle interface
// makes for arguments that are not live handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/internal.h"

namespace {

using Bytes = std::vector<char>;

// Returns the same n bytes on every run, because the generator starts from a fixed value.
Bytes sample(size_t n) {
  Bytes out(n);
  uint32_t x = 99;
  for (size_t i = 0; i < n; i++) {
    // The top four bits decide about a repeat: 3 of their 16 values copy the previous byte. The
    // others pick a letter from 'a' to 'g', which may also happen to equal the one before.
    x = x * 1103515245u + 12345u;
    // short runs mixed with literals, so every output-stage path is used
    out[i] = (x >> 28) < 3 && i > 0 ? out[i - 1] : static_cast<char>('a' + (x >> 16) % 7);
  }
  return out;
}

Bytes compress(const Bytes &in, int level = 1) {
  // Incompressible input grows a little, so the buffer allows 2 percent and 1000 bytes more than
  // the input. For 30000 bytes that is 31600.
  Bytes z(in.size() + in.size() / 50 + 1000);
  // len goes in as the room available and comes back as the size of the stream, to which the
  // buffer is then cut.
  unsigned len = static_cast<unsigned>(z.size());
  EXPECT_EQ(VQX_vqBuffToBuffCompress(z.data(), &len, const_cast<char *>(in.data()),
                                     static_cast<unsigned>(in.size()), level, 0, 0),
            VQ_OK);
  z.resize(len);
  return z;
}

// Binary mode keeps line ends as written, which the exact comparison needs. A file that cannot be
// opened reads as an empty string, so the comparison fails there.
std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- Internal-error report ------------------------------------------------------

const char kReport[] =
    "\n\nvqpak/libvqpak: internal error number %d.\n"
    "This is a bug in vqpak/libvqpak, %s.\n"
    "Please report it to me at: bugs@vqpak.example.  If this happened\n"
    "when you were using some program which uses libvqpak as a\n"
    "component, you should also report this bug to the author(s)\n"
    "of that program.  Please make an effort to report this bug;\n"
    "timely and accurate bug reports eventually lead to higher\n"
    "quality software.  Thanks.  the vqpak maintainers, 20 December 2026.\n"
    "\n";

// Appended as it stands and never used as a format string, unlike the report text above it.
const char kNote1007[] =
    "\n*** A special note about internal error number 1007 ***\n"
    "\n"
    "Experience suggests that a common cause of i.e. 1007\n"
    "is unreliable memory or other hardware.  The 1007 assertion\n"
    "just happens to cross-check the results of huge numbers of\n"
    "memory reads/writes, and so acts (unintendedly) as a stress\n"
    "test of your memory system.\n"
    "\n"
    "I suggest the following: try compressing the file again,\n"
    "possibly monitoring progress in detail with the -vv flag.\n"
    "\n"
    "* If the error cannot be reproduced, and/or happens at different\n"
    "  points in compression, you may have a flaky memory system.\n"
    "  Try a memory-test program.  Prefer one that runs from boot media:\n"
    "  such testers are widely available, are usually free of\n"
    "  charge, and test memory far more thoroughly than the\n"
    "  power-on self-test of the machine's firmware.\n"
    "\n"
    "* If the error can be repeatably reproduced, this is a bug in\n"
    "  vqpak, and I would very much like to hear about it.  Please\n"
    "  let me know, and, ideally, save a copy of the file causing the\n"
    "  problem -- without which I will be unable to investigate it.\n"
    "\n";

// The version text comes from the library itself, so a new version number does not break this
// comparison; all the other words are fixed here.
std::string expectedReport(int code) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, kReport, code, VQX_vqlibVersion());
  std::string text = buf;
  if (code == 1007) text += kNote1007;
  return text;
}

TEST(InternalErrorReportDeathTest, ExactTextAndExitStatusThree) {
  // The child sends its standard error to a file, so the parent can compare
  // the whole report byte for byte (a death-test regex cannot show that the
  // note is absent, or that no line is missing).
  for (int code : {1001, 1007, 3004, 6001}) {
    const std::string path =
        testing::TempDir() + "vq_report_" + std::to_string(code) + ".txt";
    // A file left by an earlier run could otherwise be mistaken for the report of this one.
    std::remove(path.c_str());
    // The statement runs in a child process, which ends with status 3 inside the failing call. The
    // pattern is empty because the child's standard error goes to the file and the parent has
    // nothing to match.
    EXPECT_EXIT(
        {
          if (std::freopen(path.c_str(), "w", stderr) == nullptr) std::abort();
          VQX_vq__AssertH__fail(code);
        },
        testing::ExitedWithCode(3), "")
        << code;
    EXPECT_EQ(readFile(path), expectedReport(code)) << code;
    std::remove(path.c_str());
  }
}

TEST(InternalErrorReportDeathTest, ReportGoesToStandardError) {
  // Here standard error is not redirected, so the test framework sees the report directly and can
  // match part of it.
  EXPECT_EXIT(VQX_vq__AssertH__fail(2001), testing::ExitedWithCode(3),
              "internal error number 2001\\.");
  EXPECT_EXIT(VQX_vq__AssertH__fail(1007), testing::ExitedWithCode(3),
              "internal error number 1007\\..*special note about internal error number 1007");
}

// ---- Version and names ----------------------------------------------------------

TEST(Version, IsANumberACommaABlankAndADate) {
  const std::string v = VQX_vqlibVersion();
  unsigned major, minor, patch;
  // Stays at -1 if scanning stops before the %n, which the check after the scan would catch.
  int dateAt = -1;
  // %n stores the number of characters read so far and does not count as a conversion, so a full
  // match returns 3 and not 4.
  ASSERT_EQ(std::sscanf(v.c_str(), "%u.%u.%u, %n", &major, &minor, &patch, &dateAt), 3) << v;
  ASSERT_GT(dateAt, 0) << v;
  // Scanning alone is lenient about blanks and leading zeros: "1.02.3, " would scan but is rebuilt
  // as "1.2.3, ". Comparing the rebuilt text pins the exact form.
  EXPECT_EQ(v.substr(0, static_cast<size_t>(dateAt)),
            std::to_string(major) + "." + std::to_string(minor) + "." +
                std::to_string(patch) + ", ")
      << v;
  EXPECT_LT(static_cast<size_t>(dateAt), v.size()) << "a date follows: " << v;
  // Compares the two pointers, not the characters.
  EXPECT_EQ(VQX_vqlibVersion(), VQX_vqlibVersion()) << "a constant, not a fresh buffer";
}

TEST(ResultCodeNames, TableIsIndexedByTheNegatedCode) {
  const char *const expected[16] = {"OK",           "SEQUENCE_ERROR", "PARAM_ERROR",
                                    "MEM_ERROR",    "DATA_ERROR",     "DATA_ERROR_MAGIC",
                                    "IO_ERROR",     "UNEXPECTED_EOF", "OUTBUFF_FULL",
                                    "CONFIG_ERROR", "???",            "???",
                                    "???",          "???",            "???",
                                    "???"};
  for (int i = 0; i < 16; i++) EXPECT_STREQ(vq_internal::result_names[i], expected[i]) << i;
  // the codes and the names agree
  EXPECT_STREQ(vq_internal::result_names[-VQ_CONFIG_ERROR], "CONFIG_ERROR");
  EXPECT_STREQ(vq_internal::result_names[-VQ_SEQUENCE_ERROR], "SEQUENCE_ERROR");
  EXPECT_STREQ(vq_internal::result_names[-VQ_OUTBUFF_FULL], "OUTBUFF_FULL");
}

// ---- Record checks on decompression -------------------------------------------

TEST(RecordChecks, DecompressionRefusesNullUninitialisedAndCopiedRecords) {
  EXPECT_EQ(VQX_vqDecompress(nullptr), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqDecompressEnd(nullptr), VQ_PARAM_ERROR);
  vq_stream none{};
  EXPECT_EQ(VQX_vqDecompress(&none), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqDecompressEnd(&none), VQ_PARAM_ERROR);

  Bytes z = compress(sample(1000));
  vq_stream s{};
  ASSERT_EQ(VQX_vqDecompressInit(&s, 0, 0), VQ_OK);
  vq_stream copy;
  // The copy holds the same state pointer, so the library can tell it from the original only by
  // the address of the record.
  std::memcpy(&copy, &s, sizeof copy);
  // Real input is supplied, so an unchanged count below shows that the call was refused before it
  // read anything.
  copy.next_in = z.data();
  copy.avail_in = static_cast<unsigned>(z.size());
  EXPECT_EQ(VQX_vqDecompress(&copy), VQ_PARAM_ERROR);
  EXPECT_EQ(copy.avail_in, z.size()) << "a refused call consumes nothing";
  EXPECT_EQ(VQX_vqDecompressEnd(&copy), VQ_PARAM_ERROR);
  // The original can still be ended, so the refused end call on the copy did not release the
  // shared state.
  EXPECT_EQ(VQX_vqDecompressEnd(&s), VQ_OK);
  EXPECT_EQ(s.state, nullptr);
}

// ---- 64-bit totals in decompression ---------------------------------------------

TEST(Counters, DecompressionTotalsCarryInBothOutputStages) {
  const Bytes in = sample(30000);
  const Bytes z = compress(in);
  // the fast stage adds its count once per call, the low-memory one per
  // byte; one byte of room per call makes the carry happen mid-block too
  for (int small = 0; small <= 1; small++) {
    for (unsigned room : {1u, 100000u}) {
      vq_stream s{};
      ASSERT_EQ(VQX_vqDecompressInit(&s, 0, small), VQ_OK);
      // This is 2^32 - 6, so after the whole stream the high half is 1 and the low half is the
      // stream size minus 6.
      s.total_in_lo32 = 0xFFFFFFFFu - 5;
      // This is 2^32 - 101: the carry comes after 101 bytes of output, and 30000 bytes leave 29899
      // in the low half.
      s.total_out_lo32 = 0xFFFFFFFFu - 100;
      s.next_in = const_cast<char *>(z.data());
      s.avail_in = static_cast<unsigned>(z.size());
      // The spare byte leaves room for one more call after the last data byte, so the end of the
      // stream can be reported without ever offering zero room.
      Bytes out(in.size() + 1);
      size_t got = 0;
      int r;
      do {
        s.next_out = out.data() + got;
        // Limits the room to what the buffer still holds, so the pass with 100000 bytes of room
        // cannot run past its end.
        s.avail_out = std::min<unsigned>(room, static_cast<unsigned>(out.size() - got));
        r = VQX_vqDecompress(&s);
        got = static_cast<size_t>(s.next_out - out.data());
      } while (r == VQ_OK);
      EXPECT_EQ(r, VQ_STREAM_END) << small << "/" << room;
      EXPECT_EQ(got, in.size());
      EXPECT_EQ(s.total_out_hi32, 1u) << small << "/" << room;
      EXPECT_EQ(s.total_out_lo32, in.size() - 101) << small << "/" << room;
      EXPECT_EQ(s.total_in_hi32, 1u) << small << "/" << room;
      EXPECT_EQ(s.total_in_lo32, z.size() - 6) << small << "/" << room;
      EXPECT_EQ(VQX_vqDecompressEnd(&s), VQ_OK);
    }
  }
}

// ---- Choices for what is not a live handle ------------------------------------

TEST(HandleChoices, NullHandlesAreRefusedWithoutCrashing) {
  // Starts from a value that is no result code, so the check below proves that it was overwritten.
  int e = 12345;
  EXPECT_STREQ(VQX_vqerror(nullptr, &e), "PARAM_ERROR");
  EXPECT_EQ(e, VQ_PARAM_ERROR);
  EXPECT_STREQ(VQX_vqerror(nullptr, nullptr), "PARAM_ERROR");
  char buf[16];
  EXPECT_EQ(VQX_vqread(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(VQX_vqwrite(nullptr, buf, sizeof buf), -1);
  // A flush of nothing counts as success, while a read or write on a null handle gives -1.
  EXPECT_EQ(VQX_vqflush(nullptr), 0);
  VQX_vqclose(nullptr);
}

TEST(HandleChoices, ErrorQueryWithNullErrnumStillNamesTheResult) {
  const std::string path = testing::TempDir() + "vq_conventions_handle.vqx";
  Bytes in = sample(5000);
  VQFILE *w = VQX_vqopen(path.c_str(), "w1");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(VQX_vqwrite(w, in.data(), static_cast<int>(in.size())), 5000);
  VQX_vqclose(w);

  VQFILE *r = VQX_vqopen(path.c_str(), "r");
  ASSERT_NE(r, nullptr);
  Bytes back(6000);
  // Asks for 1000 bytes more than were written. The short count of 5000 is how the end of the data
  // shows.
  EXPECT_EQ(VQX_vqread(r, back.data(), 6000), 5000);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
  EXPECT_STREQ(VQX_vqerror(r, nullptr), "OK") << "stream end reads as OK";
  // Starts at a nonzero value, so the 0 checked below must have been stored by the call.
  int e = 1;
  EXPECT_STREQ(VQX_vqerror(r, &e), "OK");
  EXPECT_EQ(e, 0);
  VQX_vqclose(r);
  std::remove(path.c_str());
}

TEST(HandleChoices, ClosingAWriterWhoseFileFailsReleasesIt) {
  // /dev/full accepts buffered writes and fails the flush: both the finishing
  // and the abandoning close then report an I/O error.  The handle and its
  // work arrays must still be released (the sanitizer build checks leaks).
  FILE *probe = std::fopen("/dev/full", "wb");
  // The device does not exist on every platform; where it is missing, the test is skipped instead
  // of failing.
  if (probe == nullptr) GTEST_SKIP() << "no /dev/full";
  std::fclose(probe);
  VQFILE *w = VQX_vqopen("/dev/full", "w9");
  ASSERT_NE(w, nullptr);
  Bytes in = sample(1000);
  // The write reports all 1000 bytes as accepted, because the device's failure does not show until
  // the close.
  EXPECT_EQ(VQX_vqwrite(w, in.data(), static_cast<int>(in.size())), 1000);
  VQX_vqclose(w);
}

}  // namespace
