// The vqpakrecover program, run as a separate process in a scratch
// directory: marker finding at any bit offset, the boundary rules (short,
// wrapped and unterminated segments), the pieces it writes, their names,
// and every refusal with its message and exit status.
//
// Most inputs are hand-built bit strings, so the expected boundaries and
// piece bytes are known exactly.  The library is used only to make real
// compressed files and to check that the pieces decompress (or fail to).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.h"
#include "vqlib.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlockMarker = 0x314159265359ull;
constexpr std::uint64_t kEndMarker = 0x177245385090ull;
const std::string kBanner =
    "vqpakrecover 1.0.0, 20-Dec-2026: extracts blocks from damaged .vqx files.\n";

// ---- Bit strings ---------------------------------------------------------------

// A bit string, most significant bit of each byte first, as in the format.
class Bits {
 public:
  Bits() = default;
  static Bits fromBytes(std::string_view s) {
    Bits b;
    b.putBytes(s);
    return b;
  }

  void put(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) bits_.push_back(((v >> i) & 1) != 0);
  }
  void putBytes(std::string_view s) {
    for (unsigned char c : s) put(c, 8);
  }
  void putRandom(std::size_t n, std::mt19937_64& rng) {
    for (std::size_t i = 0; i < n; i++) bits_.push_back((rng() & 1) != 0);
  }
  void append(const Bits& o) { bits_.insert(bits_.end(), o.bits_.begin(), o.bits_.end()); }

  std::size_t size() const { return bits_.size(); }
  std::uint64_t field(std::size_t pos, int n) const {
    std::uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | (bits_[pos + i] ? 1 : 0);
    return v;
  }
  Bits slice(std::size_t pos, std::size_t n) const {
    Bits b;
    b.bits_.assign(bits_.begin() + static_cast<std::ptrdiff_t>(pos),
                   bits_.begin() + static_cast<std::ptrdiff_t>(pos + n));
    return b;
  }
  // Packs to bytes, 0-bits up to the byte boundary.
  std::string bytes() const {
    std::string s((bits_.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits_.size(); i++) {
      if (bits_[i]) s[i / 8] = static_cast<char>(s[i / 8] | (0x80 >> (i % 8)));
    }
    return s;
  }
  // Bit positions just after every 48-bit marker (block or end), in order.
  std::vector<std::size_t> markerEnds() const {
    std::vector<std::size_t> ends;
    for (std::size_t i = 48; i <= bits_.size(); i++) {
      const std::uint64_t f = field(i - 48, 48);
      if (f == kBlockMarker || f == kEndMarker) ends.push_back(i);
    }
    return ends;
  }

 private:
  std::vector<bool> bits_;
};

// The piece the program must write for a recorded segment: a one-block
// stream at level 9 whose combined CRC is the segment's first 32 bits.
std::string pieceFor(const Bits& segment) {
  Bits b = Bits::fromBytes("VQh9");
  b.put(kBlockMarker, 48);
  b.append(segment);
  b.put(kEndMarker, 48);
  b.put(segment.field(0, 32), 32);
  return b.bytes();
}

// A hand-built file: stream header, then for each length a block marker
// followed by that many random bits, then the end marker and 32 CRC bits.
struct HandFile {
  Bits bits;
  std::vector<std::size_t> starts;  // first bit of each segment
  std::vector<std::size_t> lengths;

  Bits segment(std::size_t i) const { return bits.slice(starts[i], lengths[i]); }
};

HandFile handFile(const std::vector<std::size_t>& lengths, bool withTrailer = true,
                  unsigned seed = 1) {
  std::mt19937_64 rng(seed);
  HandFile h;
  h.bits = Bits::fromBytes("VQh1");
  for (std::size_t n : lengths) {
    h.bits.put(kBlockMarker, 48);
    h.starts.push_back(h.bits.size());
    h.lengths.push_back(n);
    h.bits.putRandom(n, rng);
  }
  if (withTrailer) {
    h.bits.put(kEndMarker, 48);
    h.bits.putRandom(32, rng);
  }
  return h;
}

std::string listLine(int number, std::uint64_t from, std::uint64_t to, bool incomplete = false) {
  return "   block " + std::to_string(number) + " runs from " + std::to_string(from) + " to " +
         std::to_string(to) + (incomplete ? " (incomplete)" : "") + "\n";
}

// ---- Running the program ------------------------------------------------------------

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vqrecover-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    work_ = base_ / "work";
    fs::create_directory(work_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  // Runs the program in the work directory with the given arguments and
  // invocation name, through fork/exec (no shell involved).
  Outcome run(const std::vector<std::string>& args, const std::string& argv0 = "vqpakrecover") {
    const std::string outPath = (base_ / "stdout").string();
    const std::string errPath = (base_ / "stderr").string();
    std::vector<std::string> strs{argv0};
    strs.insert(strs.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strs) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string dir = work_.string();

    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(126);
      dup2(o, 1);
      dup2(e, 2);
      execv(VQPAKRECOVER_BIN, argv.data());
      _exit(127);
    }
    Outcome r;
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
  }

  void writeFile(const fs::path& rel, const std::string& data) {
    fs::create_directories((work_ / rel).parent_path());
    std::ofstream(work_ / rel, std::ios::binary) << data;
  }
  std::string readFile(const fs::path& rel) { return slurp(work_ / rel); }
  bool exists(const fs::path& rel) { return fs::exists(work_ / rel); }

  // Names of the pieces written into the work directory, sorted.
  std::vector<std::string> pieces() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("rec", 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_;
  fs::path work_;
};

// ---- Boundaries and pieces of hand-built files --------------------------------------------

TEST_F(RecoverTest, SingleBlockGivesExactPieceAndMessages) {
  const HandFile h = handFile({200});
  writeFile("one.vqx", h.bits.bytes());
  const Outcome r = run({"one.vqx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kBanner +
                       "vqpakrecover: searching for block boundaries ...\n" +
                       listLine(1, 80, 279) +
                       "vqpakrecover: splitting into blocks\n"
                       "   writing block 1 to `rec00001one.vqx' ...\n"
                       "vqpakrecover: finished\n");
  EXPECT_EQ(pieces(), std::vector<std::string>{"rec00001one.vqx"});
  EXPECT_EQ(readFile("rec00001one.vqx"), pieceFor(h.segment(0)));
}

TEST_F(RecoverTest, EverySegmentBecomesItsOwnPiece) {
  // Lengths chosen so the blocks start at every bit offset within a byte.
  const HandFile h = handFile({131, 1001, 4099, 257, 8000});
  writeFile("multi.vqx", h.bits.bytes());
  const Outcome r = run({"multi.vqx"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::size_t i = 0; i < h.starts.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_NE(r.err.find(listLine(static_cast<int>(i) + 1, h.starts[i],
                                  h.starts[i] + h.lengths[i] - 1)),
              std::string::npos);
    char name[40]; // room for any size_t, so the compiler can see no truncation
    std::snprintf(name, sizeof name, "rec%05zumulti.vqx", i + 1);
    EXPECT_EQ(readFile(name), pieceFor(h.segment(i)));
  }
  EXPECT_EQ(pieces().size(), h.starts.size());
}

TEST_F(RecoverTest, ShortSegmentsAreNeitherListedNorNumbered) {
  // Between two markers, 130 bits are too few and 131 enough.
  const HandFile h = handFile({131, 130, 50, 300});
  writeFile("s.vqx", h.bits.bytes());
  const Outcome r = run({"s.vqx"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string listing = r.err.substr(0, r.err.find("vqpakrecover: splitting"));
  EXPECT_EQ(listing, kBanner + "vqpakrecover: searching for block boundaries ...\n" +
                         listLine(1, h.starts[0], h.starts[0] + 130) +
                         listLine(2, h.starts[3], h.starts[3] + 299));
  EXPECT_EQ(pieces(), (std::vector<std::string>{"rec00001s.vqx", "rec00002s.vqx"}));
  EXPECT_EQ(readFile("rec00001s.vqx"), pieceFor(h.segment(0)));
  EXPECT_EQ(readFile("rec00002s.vqx"), pieceFor(h.segment(3)));
}

TEST_F(RecoverTest, TrailerTailIsListedOnlyFromFortyBits) {
  // After the end marker come 32 CRC bits and the fill; counting the read
  // that meets the end of the file, the tail is 40 bits exactly when the
  // fill is 7 bits.  The short segment in front makes the tail segment's
  // index (3) differ from the number of recorded blocks.
  for (std::size_t payload = 200; payload < 208; payload++) {
    SCOPED_TRACE(payload);
    const HandFile h = handFile({100, payload});
    const std::size_t fill = (8 - h.bits.size() % 8) % 8;
    const std::size_t tailStart = h.bits.size() - 32;
    writeFile("t.vqx", h.bits.bytes());
    const Outcome r = run({"t.vqx"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tail = listLine(3, tailStart, h.bits.size() + fill, true);
    EXPECT_EQ(r.err.find(tail) != std::string::npos, fill == 7) << r.err;
    EXPECT_EQ(r.err.find("(incomplete)") != std::string::npos, fill == 7);
    EXPECT_EQ(pieces(), std::vector<std::string>{"rec00001t.vqx"});
    EXPECT_EQ(readFile("rec00001t.vqx"), pieceFor(h.segment(1)));
    fs::remove(work_ / "rec00001t.vqx");
  }
}

TEST_F(RecoverTest, TruncatedFileWritesEveryBlockBeforeTheCut) {
  // The unterminated last segment is listed once 39 of its bits are there
  // (40 counting the end-of-file read) and is never written.
  struct Case {
    std::size_t tailBits;
    bool listed;
  };
  const Case cases[] = {{39, true}, {38, false}, {8, false}, {4000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tailBits);
    // The first block's length moves the last segment's start within a
    // byte, so that the cut falls on a byte boundary: 4 + 6 + 6 + 6 bytes
    // of header and markers, 500 bits of the second block.
    const std::size_t fixedBits = 32 + 3 * 48 + 500;
    const std::size_t firstLen = 200 + (8 - (fixedBits + 200 + c.tailBits) % 8) % 8;
    const HandFile h = handFile({firstLen, 500, c.tailBits + 100}, false);
    const std::size_t tailStart = h.starts[2];
    const Bits cut = h.bits.slice(0, tailStart + c.tailBits);
    ASSERT_EQ(cut.size() % 8, 0u);  // a file ends on a byte boundary
    writeFile("cut.vqx", cut.bytes());
    const Outcome r = run({"cut.vqx"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(listLine(3, tailStart, cut.size(), true)) != std::string::npos,
              c.listed)
        << r.err;
    EXPECT_EQ(pieces(), (std::vector<std::string>{"rec00001cut.vqx", "rec00002cut.vqx"}));
    EXPECT_EQ(readFile("rec00001cut.vqx"), pieceFor(h.segment(0)));
    EXPECT_EQ(readFile("rec00002cut.vqx"), pieceFor(h.segment(1)));
    for (const std::string& p : pieces()) fs::remove(work_ / p);
  }
}

TEST_F(RecoverTest, MarkerPatternInsideDataSplitsLikeAnyOther) {
  // A block marker that happens to appear 203 bits into a block, far from
  // any byte boundary, cuts that block in two.
  std::mt19937_64 rng(7);
  Bits segA, segB;
  segA.putRandom(203, rng);
  segB.putRandom(400, rng);
  Bits b = Bits::fromBytes("VQh5");
  b.put(kBlockMarker, 48);
  b.append(segA);
  b.put(kBlockMarker, 48);
  b.append(segB);
  b.put(kEndMarker, 48);
  b.putRandom(32, rng);
  writeFile("p.vqx", b.bytes());
  const Outcome r = run({"p.vqx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(listLine(1, 80, 282) + listLine(2, 331, 730)), std::string::npos) << r.err;
  EXPECT_EQ(readFile("rec00001p.vqx"), pieceFor(segA));
  EXPECT_EQ(readFile("rec00002p.vqx"), pieceFor(segB));
}

TEST_F(RecoverTest, TouchingOrOverlappingMarkersGiveAListedSegmentButNoFile) {
  // A marker can follow another directly or share its first one to three
  // bits with the end of the previous one (when they agree).  The segment
  // between them ends before it starts: it is listed that way, takes a
  // number, and no file is written for it.
  struct Case {
    std::uint64_t first, second;
    int overlap;
  };
  const Case cases[] = {{kBlockMarker, kBlockMarker, 0}, {kEndMarker, kBlockMarker, 0},
                        {kEndMarker, kBlockMarker, 1},   {kEndMarker, kBlockMarker, 2},
                        {kEndMarker, kEndMarker, 1},     {kEndMarker, kEndMarker, 3},
                        {kBlockMarker, kEndMarker, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlap);
    ASSERT_EQ(c.first & ((1u << c.overlap) - 1), c.second >> (48 - c.overlap));
    std::mt19937_64 rng(11);
    Bits segA, segC;
    segA.putRandom(300, rng);
    segC.putRandom(300, rng);
    Bits b = Bits::fromBytes("VQh9");
    b.put(kBlockMarker, 48);
    b.append(segA);
    const std::size_t firstAt = b.size();
    b.put(c.first, 48);
    b.put(c.second, 48 - c.overlap);  // its first bits are the previous marker's last
    const std::size_t cStart = b.size();
    b.append(segC);
    b.put(kEndMarker, 48);
    b.putRandom(32, rng);
    ASSERT_EQ(b.markerEnds().size(), 4u);
    writeFile("o.vqx", b.bytes());

    const Outcome r = run({"o.vqx"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t wrapStart = firstAt + 48;
    const std::size_t wrapEnd = firstAt + 48 - c.overlap - 1;
    EXPECT_NE(r.err.find(listLine(1, 80, 379) + listLine(2, wrapStart, wrapEnd) +
                         listLine(3, cStart, cStart + 299)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("writing block 2"), std::string::npos);
    EXPECT_EQ(pieces(), (std::vector<std::string>{"rec00001o.vqx", "rec00003o.vqx"}));
    EXPECT_EQ(readFile("rec00001o.vqx"), pieceFor(segA));
    EXPECT_EQ(readFile("rec00003o.vqx"), pieceFor(segC));
    for (const std::string& p : pieces()) fs::remove(work_ / p);
  }
}

TEST_F(RecoverTest, NothingToRecoverIsASorryFailure) {
  std::mt19937_64 rng(3);
  Bits noise;
  noise.putRandom(80000, rng);
  const HandFile oneMarker = handFile({5000}, false);
  // Only a segment after a marker is ever listed: the long unmarked stretch
  // at the start of a file (segment 0) is not, however long it is.
  struct Case {
    const char* what;
    std::string data;
    std::string listed;
  };
  const Case cases[] = {{"empty", "", ""},
                        {"text", "no markers in here, just some words\n", ""},
                        {"noise", noise.bytes(), ""},
                        {"one marker only", oneMarker.bits.bytes(), listLine(1, 80, 5080, true)},
                        {"header and trailer", handFile({}).bits.bytes(), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("in", c.data);
    const Outcome r = run({"in"});
    EXPECT_EQ(r.status, 1);
    const std::string sorry = "vqpakrecover: sorry, I couldn't find any block boundaries.\n";
    ASSERT_GE(r.err.size(), sorry.size());
    EXPECT_EQ(r.err.substr(r.err.size() - sorry.size()), sorry);
    EXPECT_EQ(r.err.find("splitting"), std::string::npos);
    EXPECT_EQ(r.err, kBanner + "vqpakrecover: searching for block boundaries ...\n" + c.listed +
                         sorry);
    EXPECT_TRUE(pieces().empty());
  }
}

TEST_F(RecoverTest, MoreThanTheBlockLimitIsRefused) {
  // Markers 8 bits apart make segments too short to record, so only the
  // count of segments matters: 49999 markers fit the tables, 50000 do not.
  auto markers = [](int n) {
    Bits b;
    for (int i = 0; i < n; i++) {
      b.put(kBlockMarker, 48);
      b.put(0, 8);
    }
    return b.bytes();
  };
  writeFile("many.vqx", markers(49999));
  Outcome r = run({"many.vqx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sorry, I couldn't find any block boundaries."), std::string::npos);

  writeFile("many.vqx", markers(50000));
  r = run({"many.vqx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "vqpakrecover: searching for block boundaries ...\n"
                             "vqpakrecover: `many.vqx' appears to contain more than 50000 blocks\n"
                             "vqpakrecover: and cannot be handled.  To fix, increase\n"
                             "vqpakrecover: VQ_MAX_HANDLED_BLOCKS in vqpakrecover, and recompile.\n");
}

// ---- Names -------------------------------------------------------------------------

TEST_F(RecoverTest, PiecesAreNamedAfterTheInputsBaseName) {
  struct Case {
    std::string input;
    std::string piece3;  // the name of block 3
  };
  const Case cases[] = {
      {"dir/data.vqx", "dir/rec00003data.vqx"},
      {"data", "rec00003data.vqx"},
      {"a/b/c/data.bin", "a/b/c/rec00003data.bin.vqx"},
      {"./x.vqx", "./rec00003x.vqx"},
      {"my file .vqx", "rec00003my file .vqx"},  // blanks in the name stay
      {"vqx", "rec00003vqx.vqx"},
      {"d/.vqx", "d/rec00003.vqx"},  // ".vqx" alone is no suffix, the result has one
  };
  const HandFile h = handFile({200, 300, 400});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    writeFile(c.input, h.bits.bytes());
    const Outcome r = run({c.input});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("   writing block 3 to `" + c.piece3 + "' ...\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(c.piece3), pieceFor(h.segment(2)));
    std::string piece1 = c.piece3;
    piece1.replace(piece1.find("rec00003"), 8, "rec00001");
    EXPECT_EQ(readFile(piece1), pieceFor(h.segment(0)));
  }
}

TEST_F(RecoverTest, LongestAcceptedNameIsProcessed) {
  // 1979 characters: nine 200-character directories and a 170-character
  // file name.  Its piece names are 1991 characters long.
  std::string rel;
  for (int i = 0; i < 9; i++) rel += std::string(200, static_cast<char>('a' + i)) + "/";
  rel += std::string(170, 'f');
  ASSERT_EQ(rel.size(), 1979u);
  const HandFile h = handFile({200, 300});
  writeFile(rel, h.bits.bytes());
  const Outcome r = run({rel});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
  const std::string piece2 = rel.substr(0, 1809) + "rec00002" + rel.substr(1809) + ".vqx";
  ASSERT_EQ(piece2.size(), 1991u);
  EXPECT_EQ(readFile(piece2), pieceFor(h.segment(1)));
}

TEST_F(RecoverTest, OverlongNameIsRefusedWithItsLength) {
  for (std::size_t len : {std::size_t{1980}, std::size_t{2500}}) {
    const Outcome r = run({std::string(len, 'n')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kBanner + "vqpakrecover: supplied filename is suspiciously (>= " +
                         std::to_string(len) + " chars) long.  Bye!\n");
  }
  // One character less passes this check and fails only on opening.
  const std::string name(1979, 'n');
  const Outcome r = run({name});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "vqpakrecover: can't read `" + name + "'\n");
}

// ---- Command line and failures ---------------------------------------------------------------

TEST_F(RecoverTest, WrongArgumentCountPrintsUsage) {
  const std::vector<std::vector<std::string>> argLists = {{}, {"a", "b"}};
  for (const auto& args : argLists) {
    SCOPED_TRACE(args.size());
    const Outcome r = run(args, "./bin/recov");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kBanner + "./bin/recov: usage is `./bin/recov damaged_file_name'.\n"
                               "\trestrictions on size of recovered file: None\n");
  }
}

// Fault: `vqpakrecover -h` took -h for the damaged file's name, and there
// was no way to ask for the version.  The texts go to standard output.
TEST_F(RecoverTest, HelpAndVersionAreFlagsPrintedToStandardOutput) {
  const std::string help = kBanner + "./bin/recov: usage is `./bin/recov damaged_file_name'.\n"
                           "\trestrictions on size of recovered file: None\n"
                           "\t-h --help       print this message\n"
                           "\t-V --version    print the version\n"
                           "\t--              the next word is the file name, even -h\n";
  struct Case { const char* flag; std::string out; };
  const Case cases[] = {{"-h", help}, {"--help", help}, {"-V", kBanner}, {"--version", kBanner}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const Outcome r = run({c.flag}, "./bin/recov");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(pieces().empty());
  }
}

TEST_F(RecoverTest, AFileNamedLikeAFlagIsReachedAfterDoubleDash) {
  writeFile("-h", handFile({200}).bits.bytes());
  const Outcome r = run({"--", "-h"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(pieces(), std::vector<std::string>{"rec00001-h.vqx"});
  // Any other word with a dash is still a file name, as it always was.
  writeFile("-x", handFile({200}).bits.bytes());
  EXPECT_EQ(run({"-x"}).status, 0);
  EXPECT_TRUE(exists("rec00001-x.vqx"));
}

TEST_F(RecoverTest, HugeInvocationNameIsCutNotOverflowed) {
  const std::string argv0(3000, 'p');
  const std::string kept(1999, 'p');
  Outcome r = run({}, argv0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + kept + ": usage is `" + kept + " damaged_file_name'.\n" +
                       "\trestrictions on size of recovered file: None\n");

  writeFile("in.vqx", handFile({200}).bits.bytes());
  r = run({"in.vqx"}, argv0);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(kept + ": finished\n"), std::string::npos);
  EXPECT_EQ(r.err.find(kept + "p"), std::string::npos);
  EXPECT_TRUE(exists("rec00001in.vqx"));
}

TEST_F(RecoverTest, UnreadableInputIsReported) {
  Outcome r = run({"missing.vqx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "vqpakrecover: can't read `missing.vqx'\n");

  // A directory opens but cannot be read: the I/O failure report.
  fs::create_directory(work_ / "adir");
  r = run({"adir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBanner + "vqpakrecover: searching for block boundaries ...\n"
                             "vqpakrecover: I/O error reading `adir', possible reason follows.\n"
                             "vqpakrecover: Is a directory\n"
                             "vqpakrecover: warning: output file(s) may be incomplete.\n");
}

TEST_F(RecoverTest, UncreatablePieceStopsWithEarlierPiecesKept) {
  const HandFile h = handFile({200, 300, 400});
  writeFile("data", h.bits.bytes());
  fs::create_directory(work_ / "rec00002data.vqx");  // in the way of block 2
  const Outcome r = run({"data"});
  EXPECT_EQ(r.status, 1);
  const std::string expectedEnd =
      "   writing block 1 to `rec00001data.vqx' ...\n"
      "   writing block 2 to `rec00002data.vqx' ...\n"
      "vqpakrecover: can't write `rec00002data.vqx'\n";
  ASSERT_GE(r.err.size(), expectedEnd.size());
  EXPECT_EQ(r.err.substr(r.err.size() - expectedEnd.size()), expectedEnd);
  EXPECT_EQ(readFile("rec00001data.vqx"), pieceFor(h.segment(0)));
  EXPECT_FALSE(exists("rec00003data.vqx"));
}

// A piece name already in use: a regular file there is rewritten from the
// start; anything else (a planted symbolic link, dangling or not, or a FIFO)
// is refused before a byte is written through it, so whatever the name
// points at is left exactly as it was.
TEST_F(RecoverTest, ExistingRegularPieceIsRewrittenWhole) {
  const HandFile h = handFile({200, 300});
  writeFile("data", h.bits.bytes());
  writeFile("rec00001data.vqx", std::string(5000, 'x'));  // longer than the piece
  const Outcome r = run({"data"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile("rec00001data.vqx"), pieceFor(h.segment(0)));
  EXPECT_EQ(readFile("rec00002data.vqx"), pieceFor(h.segment(1)));
}

TEST_F(RecoverTest, PlantedNonRegularPieceIsRefusedAndItsTargetUntouched) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&, const fs::path&)> plant;  // (piece, target)
    bool target_exists;
    const char* why;
  };
  const Case cases[] = {
      {"link to a file",
       [](const fs::path& p, const fs::path& t) {
         std::ofstream(t, std::ios::binary) << "precious";
         fs::create_symlink(t, p);
       },
       true, "it is a symbolic link"},
      {"dangling link", [](const fs::path& p, const fs::path& t) { fs::create_symlink(t, p); },
       false, "it is a symbolic link"},
      {"fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       false, "it is not a regular file"},
  };
  const HandFile h = handFile({200, 300, 400});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& p : pieces()) fs::remove(work_ / p);
    const fs::path target = base_ / "target";
    fs::remove(target);
    writeFile("data", h.bits.bytes());
    c.plant(work_ / "rec00002data.vqx", target);

    const Outcome r = run({"data"});
    EXPECT_EQ(r.status, 1);
    const std::string expectedEnd = "   writing block 2 to `rec00002data.vqx' ...\n"
                                    "vqpakrecover: won't write `rec00002data.vqx': " +
                                    std::string(c.why) + "\n";
    ASSERT_GE(r.err.size(), expectedEnd.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - expectedEnd.size()), expectedEnd);
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(slurp(target), "precious");
    }
    EXPECT_EQ(readFile("rec00001data.vqx"), pieceFor(h.segment(0)));
    EXPECT_FALSE(exists("rec00003data.vqx"));
  }
}

// Names in the work directory other than the given ones: a temporary
// piece left behind shows up here (it starts with a dot, unlike a piece).
std::vector<std::string> strayEntries(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> stray;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (std::find(known.begin(), known.end(), n) == known.end()) stray.push_back(n);
  }
  std::sort(stray.begin(), stray.end());
  return stray;
}

// Fault guarded: a hard link planted under a piece's name was written
// through, so the file it shares its data with, anywhere on the same file
// system, was truncated and overwritten.  A piece is now written to a new
// file and renamed into place: the name gets the piece, the other file
// keeps its bytes.
TEST_F(RecoverTest, PlantedHardLinkIsReplacedAndTheLinkedFileUntouched) {
  const HandFile h = handFile({200, 300});
  writeFile("data", h.bits.bytes());
  const fs::path victim = base_ / "victim";
  std::ofstream(victim, std::ios::binary) << "precious";
  ASSERT_EQ(link(victim.c_str(), (work_ / "rec00001data.vqx").c_str()), 0);
  const mode_t mask = umask(022);
  const Outcome r = run({"data"});
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  EXPECT_EQ(readFile("rec00001data.vqx"), pieceFor(h.segment(0)));
  EXPECT_EQ(readFile("rec00002data.vqx"), pieceFor(h.segment(1)));
  struct stat st {};
  ASSERT_EQ(stat((work_ / "rec00002data.vqx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "pieces are created with 0666 less the umask";
  EXPECT_EQ(strayEntries(work_, {"data", "rec00001data.vqx", "rec00002data.vqx"}),
            std::vector<std::string>{});
}

// Fault guarded: a run stopped part-way left the piece it was writing
// behind, incomplete, under the piece's own name.  Now an interrupt,
// terminate or hang-up signal removes the unfinished (temporary) piece and
// the program ends by that signal; a write failure (here a file-size limit,
// which would otherwise kill it with SIGXFSZ) removes it too.  The input is
// a FIFO, so the program waits for more data at a known point: inside
// block 1, with its piece begun.
TEST_F(RecoverTest, AStoppedRunLeavesNoUnfinishedPiece) {
  const HandFile h = handFile({40000, 300});
  const std::string bytes = h.bits.bytes();
  // Up to the middle of block 1.
  const std::string firstPart = bytes.substr(0, (h.starts[0] + h.lengths[0] / 2) / 8);
  struct Case {
    const char* what;
    int sig;  // 0: the write fails instead
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
                        {"write failure", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& n : strayEntries(work_, {})) fs::remove_all(work_ / n);
    ASSERT_EQ(mkfifo((work_ / "data").c_str(), 0644), 0);
    vqtest::RunOptions o;
    o.args = {"data"};
    o.cwd = work_.string();
    // Room for the piece's header and a little of block 1, then the write fails.
    if (c.sig == 0) o.fileSizeLimit = 1000;
    vqtest::Child child(VQPAKRECOVER_BIN, o);
    child.start();
    {  // Pass 1 reads the whole file.
      vqtest::Fd writer = vqtest::openFifoWriter((work_ / "data").string(), child);
      ASSERT_TRUE(bool(writer)) << child.wait().describe();
      ASSERT_TRUE(vqtest::writeAll(writer.get(), bytes));
    }
    ASSERT_TRUE(child.waitUntil(
        [&] { return child.errSoFar().find("splitting into blocks") != std::string::npos; }))
        << child.wait().describe();
    // Pass 2 opens it again; the writer stays open, so the program waits
    // for the rest once it has taken the first part.
    vqtest::Fd writer = vqtest::openFifoWriter((work_ / "data").string(), child);
    ASSERT_TRUE(bool(writer)) << child.wait().describe();
    ASSERT_TRUE(vqtest::writeAll(writer.get(), firstPart));
    if (c.sig != 0) {
      ASSERT_TRUE(child.waitUntil([&] { return !strayEntries(work_, {"data"}).empty(); }))
          << child.wait().describe();
      ASSERT_TRUE(child.signal(c.sig));
    } else {
      // The program may give up before it has taken all of it.
      vqtest::writeAll(writer.get(), bytes.substr(firstPart.size()));
      writer.reset();
    }
    const vqtest::Result r = child.wait();
    if (c.sig != 0) {
      EXPECT_FALSE(r.exited) << r.describe();
      EXPECT_EQ(r.signal, c.sig) << r.describe();
    } else {
      EXPECT_EQ(r.status, 1) << r.describe();
      EXPECT_NE(r.err.find("vqpakrecover: File too large\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(strayEntries(work_, {"data"}), std::vector<std::string>{});
  }
}

// ---- Real compressed files ------------------------------------------------------------------

std::string compress(const std::string& data, int level) {
  std::string out(data.size() + data.size() / 50 + 1000, '\0');
  unsigned int len = static_cast<unsigned int>(out.size());
  const int rc = VQX_vqBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                          static_cast<unsigned int>(data.size()), level, 0, 0);
  EXPECT_EQ(rc, VQ_OK);
  out.resize(rc == VQ_OK ? len : 0);
  return out;
}

// Decompresses a piece; returns the result code and the bytes on success.
int decompress(const std::string& piece, std::string* data) {
  std::string out(1000000, '\0');  // more than a level-9 block can hold
  unsigned int len = static_cast<unsigned int>(out.size());
  std::string in = piece;
  const int rc = VQX_vqBuffToBuffDecompress(out.data(), &len, in.data(),
                                            static_cast<unsigned int>(in.size()), 0, 0);
  if (rc == VQ_OK) *data = out.substr(0, len);
  return rc;
}

// Varied text: words from a small vocabulary with numbers, so blocks are
// full-sized, compressible and free of long runs.
std::string variedText(std::size_t size, unsigned seed) {
  static const char* const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                      "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    s += words[rng() % 12];
    s += (rng() % 7 == 0) ? std::to_string(rng() % 100000) + "\n" : " ";
  }
  s.resize(size);
  return s;
}

struct Listed {
  int number;
  std::uint64_t from, to;
  bool incomplete;
};

std::vector<Listed> listing(const std::string& err) {
  static const std::regex line("   block (\\d+) runs from (\\d+) to (\\d+)( \\(incomplete\\))?\n");
  std::vector<Listed> out;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    out.push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]), m[4].matched});
  }
  return out;
}

std::string pieceName(int number, const std::string& input) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "rec%05d", number);
  return buf + input;
}

TEST_F(RecoverTest, MarkerCutByTheStartOfTheFileIsNoMarker) {
  // Both markers begin with zero bits.  A file that starts with a marker
  // missing its first bits must not have it "completed" by the zeros the
  // scan starts from: the first segment is then everything up to the real
  // marker, and only the block after that is recorded.
  struct Case {
    std::uint64_t marker;
    int missing;  // leading bits cut off, all of them zeros
  };
  const Case cases[] = {{kEndMarker, 1}, {kEndMarker, 3}, {kBlockMarker, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    ASSERT_EQ(c.marker >> (48 - c.missing), 0u);
    std::mt19937_64 rng(21);
    Bits b;
    b.put(c.marker, 48 - c.missing);
    b.putRandom(200, rng);
    const std::size_t blockAt = b.size() + 48;
    b.put(kBlockMarker, 48);
    b.putRandom(300, rng);
    b.put(kEndMarker, 48);
    b.putRandom(32, rng);
    ASSERT_EQ(b.markerEnds().size(), 2u);
    writeFile("cut.vqx", b.bytes());
    const Outcome r = run({"cut.vqx"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Listed> l = listing(r.err);
    ASSERT_GE(l.size(), 1u) << r.err;
    EXPECT_EQ(l[0].number, 1);
    EXPECT_EQ(l[0].from, blockAt);
    EXPECT_EQ(l[0].to, blockAt + 299);
    EXPECT_EQ(pieces(), std::vector<std::string>{"rec00001cut.vqx"});
    EXPECT_EQ(readFile("rec00001cut.vqx"), pieceFor(b.slice(blockAt, 300)));
    for (const std::string& p : pieces()) fs::remove(work_ / p);
  }
}

TEST_F(RecoverTest, IntactSingleBlockPieceIsTheStreamAtLevelNine) {
  for (int level : {1, 4, 9}) {
    SCOPED_TRACE(level);
    const std::string data = variedText(50000, static_cast<unsigned>(level));
    const std::string file = compress(data, level);
    ASSERT_FALSE(file.empty());
    writeFile("one.vqx", file);
    const Outcome r = run({"one.vqx"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(pieces(), std::vector<std::string>{"rec00001one.vqx"});
    const std::string piece = readFile("rec00001one.vqx");
    std::string expected = file;
    expected[3] = '9';
    EXPECT_EQ(piece, expected);  // byte for byte, only the level differs
    // The combined CRC (after the end marker) is the block CRC.
    const Bits bits = Bits::fromBytes(piece);
    const std::vector<std::size_t> ends = bits.markerEnds();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(bits.field(ends[1], 32), bits.field(ends[0], 32));
    std::string back;
    EXPECT_EQ(decompress(piece, &back), VQ_OK);
    EXPECT_EQ(back, data);
    fs::remove(work_ / "rec00001one.vqx");
  }
}

TEST_F(RecoverTest, IntactFileWithSevenFillBitsListsItsTailAsIncomplete) {
  // Find an input whose stream ends with 7 fill bits.
  for (unsigned seed = 0; seed < 200; seed++) {
    const std::string data = variedText(3000 + seed, seed);
    const std::string file = compress(data, 9);
    const Bits bits = Bits::fromBytes(file);
    const std::vector<std::size_t> ends = bits.markerEnds();
    ASSERT_EQ(ends.size(), 2u);
    if (bits.size() - (ends[1] + 32) != 7) continue;
    writeFile("f.vqx", file);
    const Outcome r = run({"f.vqx"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Listed> l = listing(r.err);
    ASSERT_EQ(l.size(), 2u) << r.err;
    EXPECT_FALSE(l[0].incomplete);
    EXPECT_TRUE(l[1].incomplete);
    EXPECT_EQ(l[1].number, 2);
    EXPECT_EQ(l[1].from, ends[1]);
    EXPECT_EQ(l[1].to, bits.size());
    EXPECT_EQ(pieces(), std::vector<std::string>{"rec00001f.vqx"});
    std::string back;
    EXPECT_EQ(decompress(readFile("rec00001f.vqx"), &back), VQ_OK);
    EXPECT_EQ(back, data);
    return;
  }
  FAIL() << "no input with 7 fill bits found";
}

class MultiBlock : public RecoverTest {
 protected:
  void SetUp() override {
    RecoverTest::SetUp();
    data_ = variedText(450000, 42);
    file_ = compress(data_, 1);  // level 1: five blocks
  }
  // Decompresses every piece in order; returns their result codes.
  std::vector<int> decodePieces(const std::vector<std::string>& names,
                                std::vector<std::string>* outs) {
    std::vector<int> rcs;
    for (const std::string& n : names) {
      std::string back;
      rcs.push_back(decompress(readFile(n), &back));
      outs->push_back(back);
    }
    return rcs;
  }
  std::string data_, file_;
};

TEST_F(MultiBlock, IntactFileSplitsIntoPiecesThatDecompressToTheInput) {
  writeFile("m.vqx", file_);
  const Outcome r = run({"m.vqx"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = pieces();
  ASSERT_EQ(names.size(), 5u);
  std::vector<std::string> outs;
  const std::vector<int> rcs = decodePieces(names, &outs);
  std::string joined;
  for (std::size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(rcs[i], VQ_OK) << names[i];
    joined += outs[i];
  }
  EXPECT_EQ(joined, data_);
}

TEST_F(MultiBlock, DamagedBlockFailsAndTheOthersDecompress) {
  std::string damaged = file_;
  const std::size_t at = damaged.size() / 2;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
  writeFile("m.vqx", damaged);
  const Outcome r = run({"m.vqx"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Listed> l = listing(r.err);
  ASSERT_EQ(l.size(), 5u) << r.err;
  int hit = -1;  // the block holding the damaged byte
  for (std::size_t i = 0; i < l.size(); i++) {
    if (l[i].from <= at * 8 && at * 8 + 7 <= l[i].to) hit = static_cast<int>(i);
  }
  ASSERT_GT(hit, 0);
  ASSERT_LT(hit, 4);

  const std::vector<std::string> names = pieces();
  ASSERT_EQ(names.size(), 5u);
  std::vector<std::string> outs;
  const std::vector<int> rcs = decodePieces(names, &outs);
  std::string before, after;
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    if (i == hit) {
      EXPECT_NE(rcs[i], VQ_OK);
      continue;
    }
    EXPECT_EQ(rcs[i], VQ_OK);
    (i < hit ? before : after) += outs[i];
  }
  EXPECT_EQ(before, data_.substr(0, before.size()));
  EXPECT_EQ(after, data_.substr(data_.size() - after.size()));
  EXPECT_LT(before.size() + after.size(), data_.size());
}

TEST_F(MultiBlock, TruncatedFileKeepsTheBlocksBeforeTheCut) {
  const std::string cut = file_.substr(0, file_.size() * 7 / 10);
  writeFile("m.vqx", cut);
  const Outcome r = run({"m.vqx"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Listed> l = listing(r.err);
  ASSERT_GE(l.size(), 2u);
  EXPECT_TRUE(l.back().incomplete);
  EXPECT_EQ(l.back().to, cut.size() * 8);
  const std::vector<std::string> names = pieces();
  ASSERT_EQ(names.size(), l.size() - 1);
  std::vector<std::string> outs;
  const std::vector<int> rcs = decodePieces(names, &outs);
  std::string joined;
  for (std::size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(names[i], pieceName(static_cast<int>(i) + 1, "m.vqx"));
    EXPECT_EQ(rcs[i], VQ_OK) << names[i];
    joined += outs[i];
  }
  EXPECT_EQ(joined, data_.substr(0, joined.size()));
}

TEST_F(RecoverTest, PlantedMarkerSplitsABlockIntoPiecesThatFail) {
  const std::string data = variedText(60000, 5);
  std::string file = compress(data, 9);
  const std::string marker = "\x31\x41\x59\x26\x53\x59";
  file.replace(file.size() / 2, 6, marker);
  writeFile("pl.vqx", file);
  const Outcome r = run({"pl.vqx"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(pieces(), (std::vector<std::string>{"rec00001pl.vqx", "rec00002pl.vqx"}));
  for (const std::string& n : pieces()) {
    std::string back;
    EXPECT_NE(decompress(readFile(n), &back), VQ_OK) << n;
  }
}

}  // namespace
