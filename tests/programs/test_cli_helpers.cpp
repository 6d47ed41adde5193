// The helper scripts (vqgrep, vqless, vqmore, vqdiff, vqcmp), the file(1)
// magic fragment, the shared MIME entry and the manual pages, run as a
// user would run them.  Every script is tried on names that break careless
// shell code: spaces, a leading dash, a newline, quotes, a dollar sign;
// each on compressed and on plain files, since both must work.
//
// The tools the scripts wrap come from Debian packages; a missing one
// fails the test with the command that installs it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "run_program.h"

namespace {

using namespace vqtest;
using namespace std::string_literals;

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The first executable `name` on PATH, or "".
std::string onPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Fails the test (with the command that mends it) when a tool is missing.
#define REQUIRE_TOOL(tool, package)                                                     \
  ASSERT_FALSE(onPath(tool).empty())                                                    \
      << tool << " is not installed; install it with: apt-get install -y " << package

std::string script(const std::string& name) { return siblingOfVqpak(name); }

// Names that trip up word splitting, option parsing and line-based tools.
const std::vector<std::string> kTrickyNames = {
    "with space", "-dash", "new\nline", "it's", "$HOME and `x`", "--double",
};

class Helpers : public ::testing::Test {
 public:
  TempDir dir;
  std::string at(const std::string& name) const { return dir / name; }
  void put(const std::string& name, const std::string& bytes) { writeFile(at(name), bytes); }
  // Runs a script (or any program) in the test directory.
  Result run(const std::string& program, std::vector<std::string> args, RunOptions o = {}) {
    o.args = std::move(args);
    if (o.cwd.empty()) o.cwd = dir.path();
    // A user's own settings must not change what the tools print.
    o.env.push_back({"LC_ALL", "C"});
    o.env.push_back({"LESS", ""});
    o.env.push_back({"TMPDIR", tmp()});
    return runProgram(program, std::move(o));
  }
  // The scripts' temporary files go here, so a test can see that none stay.
  std::string tmp() {
    const std::string t = dir / ".tmp";
    std::filesystem::create_directories(t);
    return t;
  }
};

// ---- vqgrep ------------------------------------------------------------------------

TEST_F(Helpers, GrepSearchesCompressedAndPlainFilesUnderTheirOwnNames) {
  REQUIRE_TOOL("grep", "grep");
  for (const std::string& name : kTrickyNames) {
    SCOPED_TRACE(name);
    put(name + ".vqx", compressedBytes("alpha\nneedle one\nomega\n"));
    put(name, "needle two\nother\n");
    // One file: lines alone, as grep prints them.
    Result r = run(script("vqgrep"), {"needle", "--", name + ".vqx"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "needle one\n");
    // Two files: each line after its file's name, exactly as given.
    r = run(script("vqgrep"), {"-n", "needle", "--", name + ".vqx", name});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, name + ".vqx:2:needle one\n" + name + ":1:needle two\n");
    // -l names the files, -c counts per file, -h drops the names.
    r = run(script("vqgrep"), {"-l", "needle", "--", name + ".vqx", name});
    EXPECT_EQ(r.out, name + ".vqx\n" + name + "\n");
    r = run(script("vqgrep"), {"-c", "o", "--", name + ".vqx", name});
    EXPECT_EQ(r.out, name + ".vqx:2\n" + name + ":2\n");
    r = run(script("vqgrep"), {"-h", "needle", "--", name + ".vqx", name});
    EXPECT_EQ(r.out, "needle one\nneedle two\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Helpers, GrepTakesGrepsOptionsAndPatterns) {
  REQUIRE_TOOL("grep", "grep");
  put("f.vqx", compressedBytes("Needle\n-v is a flag\nhay\n"));
  struct Case { std::vector<std::string> args; std::string out; };
  const Case cases[] = {
      {{"-i", "needle", "f.vqx"}, "Needle\n"},
      {{"needle", "f.vqx", "-i"}, "Needle\n"},               // options after the names
      {{"-e", "-v", "f.vqx"}, "-v is a flag\n"},             // a pattern with a dash
      {{"-e-v", "f.vqx"}, "-v is a flag\n"},
      {{"--regexp=hay", "f.vqx"}, "hay\n"},
      {{"--", "-v", "f.vqx"}, "-v is a flag\n"},
      {{"-A", "1", "Needle", "f.vqx"}, "Needle\n-v is a flag\n"},
      {{"-iA1", "needle", "f.vqx"}, "Needle\n-v is a flag\n"},  // value after a group
      {{"-m1", "-e", "a", "f.vqx"}, "-v is a flag\n"},
      {{"-v", "-e", "e", "f.vqx"}, "-v is a flag\nhay\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    Result r = run(script("vqgrep"), c.args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Helpers, GrepStatusSaysMatchNoMatchOrTrouble) {
  REQUIRE_TOOL("grep", "grep");
  put("a.vqx", compressedBytes("yes\n"));
  put("b", "no\n");
  std::string damaged = compressedBytes(textBytes(5000));
  damaged[damaged.size() / 2] ^= 0x40;
  put("bad.vqx", damaged);
  EXPECT_EQ(run(script("vqgrep"), {"-q", "yes", "a.vqx", "b"}).status, 0);
  EXPECT_EQ(run(script("vqgrep"), {"zzz", "a.vqx", "b"}).status, 1);
  // A missing or damaged file is trouble, and the others are still searched.
  for (const char* bad : {"missing.vqx", "bad.vqx"}) {
    SCOPED_TRACE(bad);
    Result r = run(script("vqgrep"), {"yes", bad, "a.vqx"});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(r.out, "a.vqx:yes\n");
    EXPECT_TRUE(contains(r.err, bad)) << r.err;
  }
  // Recursion would walk plain directories uncompressed: refused.
  Result r = run(script("vqgrep"), {"-r", "yes", "."});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_TRUE(contains(r.err, "vqgrep: -r is not supported")) << r.err;
}

TEST_F(Helpers, GrepReadsStandardInputCompressedOrNot) {
  REQUIRE_TOOL("grep", "grep");
  for (const std::string& input : {compressedBytes("in\nout\n"), std::string("in\nout\n")}) {
    RunOptions o;
    o.in = Stdin::Bytes;
    o.input = input;
    Result r = run(script("vqgrep"), {"out"}, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "out\n");
    o.input = input;
    r = run(script("vqgrep"), {"-c", "in", "-"}, o);
    EXPECT_EQ(r.out, "1\n");
  }
}

// ---- vqless and vqmore -----------------------------------------------------------------

// less with standard output not a terminal copies its files out, through
// the preprocessor: what the reader would page.
TEST_F(Helpers, LessShowsEveryFileDecompressedWhateverItsName) {
  REQUIRE_TOOL("less", "less");
  std::vector<std::string> args{"--"};
  std::string expected;
  for (const std::string& name : kTrickyNames) {
    put(name + ".vqx", compressedBytes("packed " + name + "\n"));
    put(name, "plain " + name + "\n");
    args.push_back(name + ".vqx");
    args.push_back(name);
    expected += "packed " + name + "\nplain " + name + "\n";
  }
  Result r = run(script("vqless"), args);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

TEST_F(Helpers, LessPagesStandardInputAndNamesWithDirectories) {
  REQUIRE_TOOL("less", "less");
  RunOptions o;
  o.in = Stdin::Bytes;
  o.input = compressedBytes("from a pipe\n");
  Result r = run(script("vqless"), {}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "from a pipe\n");
  // Paths: "/" is the character less is told to escape.
  std::filesystem::create_directories(at("sub dir/-deeper"));
  put("sub dir/f.vqx", compressedBytes("nested\n"));
  put("sub dir/-deeper/g", "plain\n");
  r = run(script("vqless"), {dir / "sub dir/f.vqx", "sub dir//-deeper/g"});
  EXPECT_EQ(r.out, "nested\nplain\n") << r.describe();
}

// less runs the preprocessor through a shell; the script's own path must
// survive that too, wherever it is installed.
TEST_F(Helpers, LessWorksInstalledUnderAPathWithShellCharacters) {
  REQUIRE_TOOL("less", "less");
  const std::string bin = dir / "it's 100% $here";
  std::filesystem::create_directories(bin);
  for (const char* program : {"vqless", "vqpak"})
    std::filesystem::copy_file(script(program), bin + "/" + program);
  put("f.vqx", compressedBytes("found\n"));
  for (const char* shell : {"/bin/sh", ""}) {
    SCOPED_TRACE(std::string("SHELL=") + shell);
    RunOptions o;
    o.env.push_back({"SHELL", shell});
    Result r = run(bin + "/vqless", {"f.vqx"}, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "found\n");
  }
}

TEST_F(Helpers, MorePagesEachFileAfterAHeaderWithItsName) {
  REQUIRE_TOOL("more", "util-linux");
  std::vector<std::string> args{"--"};
  std::string expected;
  for (const std::string& name : kTrickyNames) {
    put(name + ".vqx", compressedBytes("packed\n"));
    put(name, "plain\n");
    args.push_back(name + ".vqx");
    args.push_back(name);
    expected += "::::::::::::::\n" + name + ".vqx\n::::::::::::::\npacked\n";
    expected += "::::::::::::::\n" + name + "\n::::::::::::::\nplain\n";
  }
  Result r = run(script("vqmore"), args);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, expected);
  // One file has no header; standard input is paged too.
  r = run(script("vqmore"), {"--", "-dash.vqx"});
  EXPECT_EQ(r.out, "packed\n");
  RunOptions o;
  o.in = Stdin::Bytes;
  o.input = compressedBytes("piped\n");
  r = run(script("vqmore"), {}, o);
  EXPECT_EQ(r.out, "piped\n");
  // A file that cannot be read fails the run; the rest are still paged.
  r = run(script("vqmore"), {"missing.vqx", "with space"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.out, "with space\n::::::::::::::\nplain\n")) << r.out;
}

// ---- vqdiff and vqcmp --------------------------------------------------------------------

TEST_F(Helpers, DiffComparesCompressedAndPlainFilesUnderTheirNames) {
  REQUIRE_TOOL("diff", "diffutils");
  for (const std::string& name : kTrickyNames) {
    SCOPED_TRACE(name);
    put(name, "one\ntwo\n");
    put(name + ".vqx", compressedBytes("one\ntwo\n"));
    put(name + "2.vqx", compressedBytes("one\nTWO\n"));
    // One name: compared with its decompressed name.
    Result r = run(script("vqdiff"), {"--", name + ".vqx"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    r = run(script("vqdiff"), {"-u", "--", name + ".vqx", name + "2.vqx"});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.out, "--- " + name + ".vqx\n+++ " + name + "2.vqx\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n");
    r = run(script("vqdiff"), {"--", name, name + "2.vqx"});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.out, "2c2\n< two\n---\n> TWO\n");
  }
  EXPECT_TRUE(entriesOf(tmp()).empty()) << "no temporary is left behind";
}

// What cmp says of the plain files, under the same names, is what vqcmp
// must say of the compressed ones: no temporary's name shows.
TEST_F(Helpers, CmpReportsTheFirstDifferenceUnderTheGivenNames) {
  REQUIRE_TOOL("cmp", "diffutils");
  TempDir plain;
  for (const std::string& name : kTrickyNames) {
    SCOPED_TRACE(name);
    const std::pair<std::string, std::string> files[] = {
        {name + ".vqx", "abcd\nefgh\n"}, {name + "2.vqx", "abcd\nefXh\n"},
        {name + "3.vqx", "abcd\n"}};
    for (const auto& [file, bytes] : files) {
      put(file, compressedBytes(bytes));
      writeFile(plain / file, bytes);
    }
    const std::vector<std::string> cases[] = {
        {"--", name + ".vqx", name + "2.vqx"},        // the first difference
        {"--", name + ".vqx", name + "3.vqx"},        // end of file on one
        {"-l", "--", name + ".vqx", name + "2.vqx"},  // every difference
        {"-s", "--", name + ".vqx", name + ".vqx"},
    };
    for (const auto& args : cases) {
      SCOPED_TRACE(args[0]);
      RunOptions o;
      o.cwd = plain.path();
      const Result want = run("/usr/bin/env", [&] {
        std::vector<std::string> a{"cmp"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
      }(), o);
      const Result r = run(script("vqcmp"), args);
      EXPECT_EQ(r.status, want.status) << r.describe();
      EXPECT_EQ(r.out, want.out);
      EXPECT_EQ(r.err, want.err);
      EXPECT_TRUE(contains(want.out + want.err, name) || args[0] == "-s" || args[0] == "-l")
          << "the case shows the name";
    }
  }
  EXPECT_TRUE(entriesOf(tmp()).empty()) << "no temporary is left behind";
}

TEST_F(Helpers, DiffAndCmpCallTroubleStatusTwo) {
  REQUIRE_TOOL("diff", "diffutils");
  put("a.vqx", compressedBytes("a\n"));
  put("plain", "a\n");
  struct Case { const char* tool; std::vector<std::string> args; const char* says; };
  const Case cases[] = {
      {"vqdiff", {"a.vqx", "missing.vqx"}, "missing.vqx"},
      {"vqcmp", {"missing.vqx", "a.vqx"}, "missing.vqx"},
      {"vqdiff", {"plain"}, "no compressed suffix"},
      {"vqcmp", {}, "no files given"},
      {"vqdiff", {"a.vqx", "plain", "a.vqx"}, "too many files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Result r = run(script(c.tool), c.args);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
  }
  EXPECT_TRUE(entriesOf(tmp()).empty()) << "no temporary is left behind";
}

// ---- file(1) and the shared MIME database ------------------------------------------------

const std::string kMagic = std::string(VQPAK_SOURCE_DIR) + "/data/vqpak.magic";

// Fault: file(1) called every compressed file "data".
TEST_F(Helpers, TheMagicFragmentNamesTheDataAndBlockSize) {
  REQUIRE_TOOL("file", "file");
  struct Case { std::string name; std::string bytes; std::string says; };
  const Case cases[] = {
      {"l1", compressedBytes(textBytes(1000), 1), "vqpak compressed data, block size 100k"},
      {"l9", compressedBytes(textBytes(1000), 9), "vqpak compressed data, block size 900k"},
      {"l5", compressedBytes(textBytes(1000), 5), "vqpak compressed data, block size 500k"},
      {"empty", compressedBytes("", 9), "vqpak compressed data, empty, block size 900k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.bytes);
    Result r = run("/usr/bin/env", {"file", "-b", "-m", kMagic, c.name});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.says + "\n");
    r = run("/usr/bin/env", {"file", "-b", "--mime-type", "-m", kMagic, c.name});
    EXPECT_EQ(r.out, "application/x-vqpak\n");
  }
  // Text that happens to start like a header is not taken for it.
  put("text", "VQh9 is how the header starts\n");
  Result r = run("/usr/bin/env", {"file", "-b", "-m", kMagic, "text"});
  EXPECT_FALSE(contains(r.out, "vqpak")) << r.out;
  // Beside the system's database, as the README says to use it.
  r = run("/usr/bin/env", {"file", "-b", "-m", kMagic + ":/usr/share/misc/magic", "l9", "text"});
  EXPECT_EQ(r.out, "vqpak compressed data, block size 900k\nASCII text\n") << r.describe();
}

TEST_F(Helpers, TheMimeEntryGivesTheTypeItsGlobsAndContentRule) {
  REQUIRE_TOOL("update-mime-database", "shared-mime-info");
  const std::string db = dir / "mime";
  std::filesystem::create_directories(db + "/packages");
  std::filesystem::copy_file(std::string(VQPAK_SOURCE_DIR) + "/data/vqpak-mime.xml",
                             db + "/packages/vqpak.xml");
  Result r = run("/usr/bin/env", {"update-mime-database", db});
  ASSERT_EQ(r.status, 0) << r.describe();
  const std::string globs = readFile(db + "/globs2").value_or("");
  for (const char* glob : {"*.vqx", "*.tvqx", "*.vq", "*.tvq"})
    EXPECT_TRUE(contains(globs, std::string(":application/x-vqpak:") + glob + "\n")) << globs;
  EXPECT_TRUE(exists(db + "/application/x-vqpak.xml"));
  const std::string magic = readFile(db + "/magic").value_or("");
  EXPECT_TRUE(contains(magic, "[50:application/x-vqpak]")) << magic;
  EXPECT_TRUE(contains(magic, ">0=\0\3VQh"s)) << magic;
  EXPECT_TRUE(contains(magic, "1>4=\0\4\x31\x41\x59\x26"s)) << "the block marker must follow";
}

TEST_F(Helpers, TheReadmeSaysHowToEnableTheMagicFragment) {
  const std::string readme = readFile(std::string(VQPAK_SOURCE_DIR) + "/README.md").value_or("");
  EXPECT_TRUE(contains(readme, "file -m /usr/share/vqpak/vqpak.magic:/usr/share/misc/magic")) << readme;
  for (const char* helper : {"vqgrep", "vqless", "vqmore", "vqdiff", "vqcmp"})
    EXPECT_TRUE(contains(readme, helper)) << helper;
}

// ---- Manual pages ------------------------------------------------------------------------

// The words of a text joined by single spaces, so that a phrase is found
// wherever the formatter broke or stretched its lines.
std::string words(const std::string& text) {
  std::string joined;
  for (char ch : text) {
    if (ch == '\n' || ch == ' ') {
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined += ch;
    }
  }
  return joined;
}

// Renders a page of the source tree as `man -l` does; warnings go to err.
Result manPage(Helpers& t, const std::string& page) {
  RunOptions o;
  o.env.push_back({"MANWIDTH", "80"});
  o.env.push_back({"MAN_KEEP_FORMATTING", ""});
  o.env.push_back({"MANPAGER", "cat"});
  return t.run("/usr/bin/env",
               {"man", "--warnings", "--nh", "--nj", "-l", std::string(VQPAK_SOURCE_DIR) + "/docs/" + page}, o);
}

// Fault: vqunpak.1 and vqcat.1 were `.so` requests that only resolve once
// installed, so `man -l docs/vqunpak.1` failed.
TEST_F(Helpers, EveryManualPageReadsFromTheSourceTree) {
  REQUIRE_TOOL("man", "man-db");
  struct Case { const char* page; const char* name_line; };
  const Case cases[] = {
      {"vqpak.1", "vqpak, vqunpak, vqcat - lossless block-sorting file compressor"},
      {"vqunpak.1", "vqpak, vqunpak, vqcat - lossless block-sorting file compressor"},
      {"vqcat.1", "vqpak, vqunpak, vqcat - lossless block-sorting file compressor"},
      {"vqpakrecover.1", "vqpakrecover - extract the intact blocks"},
      {"vqgrep.1", "vqgrep - search files that may be compressed with vqpak"},
      {"vqless.1", "vqless - page through files that may be compressed with vqpak"},
      {"vqmore.1", "vqmore - page through files that may be compressed with vqpak"},
      {"vqdiff.1", "vqdiff - compare files that may be compressed with vqpak"},
      {"vqcmp.1", "vqcmp - compare files that may be compressed with vqpak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    Result r = manPage(*this, c.page);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "") << "no warning";
    EXPECT_TRUE(contains(words(r.out), c.name_line)) << r.out.substr(0, 400);
  }
}

// Fault: the synopsis lacked -T and -h, and vqunpak's also -c, -t and -q.
TEST_F(Helpers, TheSynopsisNamesEveryFlag) {
  REQUIRE_TOOL("man", "man-db");
  Result r = manPage(*this, "vqpak.1");
  const std::string synopsis = words(
      r.out.substr(r.out.find("SYNOPSIS"), r.out.find("DESCRIPTION") - r.out.find("SYNOPSIS")));
  EXPECT_TRUE(contains(synopsis, "vqpak [-cdfhklqrstvzLV123456789] [-T N] [file")) << synopsis;
  EXPECT_TRUE(contains(synopsis, "vqunpak [-cfhklqrstvLV] [-T N] [file")) << synopsis;
  EXPECT_TRUE(contains(synopsis, "vqcat [-hsLV] [-T N] [file")) << synopsis;
  r = manPage(*this, "vqpakrecover.1");
  EXPECT_TRUE(contains(r.out, "vqpakrecover -h | --help | -V | --version")) << r.out.substr(0, 600);
}

// Fault: the page did not say that the figures of the progress line are of
// the compressed input when decompressing or testing.
TEST_F(Helpers, ThePageSaysWhatTheProgressFiguresMeasure) {
  REQUIRE_TOOL("man", "man-db");
  const std::string text = words(manPage(*this, "vqpak.1").out);
  EXPECT_TRUE(contains(text, "When decompressing or testing, both figures are of the compressed input "
                             "read so far")) << text.substr(0, 200);
  EXPECT_TRUE(contains(text, "-r, --recursive")) << "the new flag is documented";
  EXPECT_TRUE(contains(text, "Print the version and licence to standard output"));
}

}  // namespace
