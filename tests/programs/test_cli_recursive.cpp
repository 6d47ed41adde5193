// -r: a named directory stands for the files under it.  Each file found
// goes through the same refusals as a named one (links, special files,
// existing outputs, other hard links); a symbolic link to a directory is
// never followed; compression takes the names without a compressed suffix
// and the other operations those with one.  The trees hold names that
// trip up careless code: spaces, leading dashes, a newline.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "run_program.h"

namespace {

using namespace vqtest;

const std::string kData = textBytes(3000);

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The plain files of the tree, relative to its top, with their contents.
const std::vector<std::pair<std::string, std::string>> kTree = {
    {"t/plain", kData},
    {"t/with space", "spaced\n"},
    {"t/-dash", "dashed\n"},
    {"t/new\nline", "newline\n"},
    {"t/-sub dir/deep", textBytes(500)},
    {"t/-sub dir/more/deeper", "deepest\n"},
    {"t/empty", ""},
};

class CliRecursive : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& name) const { return dir / name; }
  Result vq(std::vector<std::string> args, RunOptions o = {}) {
    return runVqpak(dir, std::move(args), std::move(o));
  }
  void put(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
    writeFile(at(name), bytes);
  }
  std::string get(const std::string& name) const { return readFile(at(name)).value_or("<missing>"); }
  void makeTree() {
    for (const auto& [name, bytes] : kTree) put(name, bytes);
  }
};

TEST_F(CliRecursive, CompressesAndRestoresEveryFileOfATree) {
  makeTree();
  Result r = vq({"-r", "t"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  for (const auto& [name, bytes] : kTree) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(exists(at(name))) << "input removed, as for a named file";
    EXPECT_EQ(decompressedBytes(get(name + ".vqx")), bytes);
  }
  // --recursive, and a trailing slash on the name, restore the tree.
  r = vq({"--recursive", "-d", "t/"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  for (const auto& [name, bytes] : kTree) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get(name), bytes);
    EXPECT_FALSE(exists(at(name + ".vqx")));
  }
}

TEST_F(CliRecursive, EachOperationTakesOnlyTheNamesItWorksOn) {
  // A tree half compressed: compression leaves the compressed files alone,
  // without a word; decompression leaves the plain ones alone (no ".out"
  // copies, no "not a vqpak file").
  put("t/a", kData);
  put("t/b.vqx", compressedBytes("b\n"));
  put("t/c.tvqx", compressedBytes("c\n"));
  Result r = vq({"-rk", "t"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entriesOf(at("t")), (std::vector<std::string>{"a", "a.vqx", "b.vqx", "c.tvqx"}));
  std::filesystem::remove(at("t/a"));
  r = vq({"-dr", "t"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entriesOf(at("t")), (std::vector<std::string>{"a", "b", "c.tar"}));
  EXPECT_EQ(get("t/a"), kData);
}

TEST_F(CliRecursive, TestAndListCoverTheCompressedFilesOfATree) {
  put("t/good.vqx", compressedBytes(kData));
  put("t/-sub/other.vqx", compressedBytes("x\n"));
  put("t/readme", "not compressed\n");
  Result r = vq({"-tvr", "t"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.err, "t/good.vqx: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "t/-sub/other.vqx: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "readme")) << r.err;
  r = vq({"-lr", "t"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.out, "t/good.vqx")) << r.out;
  EXPECT_TRUE(contains(r.out, "t/-sub/other.vqx")) << r.out;
  // A damaged file anywhere in the tree fails the test.
  std::string bad = compressedBytes(kData);
  bad[bad.size() / 2] ^= 0x55;
  put("t/-sub/bad.vqx", bad);
  r = vq({"-tr", "t"});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_TRUE(contains(r.err, "t/-sub/bad.vqx")) << r.err;
}

// Also with a trailing slash on the link's name, which makes the system's
// lookups follow it ("named/" is the target): that once walked outside.
TEST_F(CliRecursive, ASymbolicLinkToADirectoryIsNeverFollowed) {
  put("outside/secret", kData);
  put("t/a", "a\n");
  ASSERT_EQ(::symlink("../outside", at("t/link").c_str()), 0);
  ASSERT_EQ(::symlink("outside", at("named").c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-r", "t"}, std::vector<std::string>{"-rf", "t"},
        std::vector<std::string>{"-r", "named"}, std::vector<std::string>{"-rf", "named"},
        std::vector<std::string>{"-r", "named/"}, std::vector<std::string>{"-rf", "named//"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result r = vq(args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, " is a directory.\n")) << r.err;
    EXPECT_EQ(entriesOf(at("outside")), std::vector<std::string>{"secret"});
    EXPECT_EQ(get("outside/secret"), kData);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(at("t/link")));
}

TEST_F(CliRecursive, LinksSpecialFilesAndExistingOutputsAreRefusedAsForNamedFiles) {
  put("t/target", kData);
  put("t/twice", kData);
  put("t/taken", kData);
  put("t/taken.vqx", "someone's file");
  ASSERT_EQ(::symlink("target", at("t/-link").c_str()), 0);
  ASSERT_EQ(::link(at("t/twice").c_str(), at("other name").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("t/fifo").c_str(), 0644), 0);
  Result r = vq({"-rk", "t"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.err, "vqpak: Input file t/-link is not a normal file.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "vqpak: Input file t/fifo is not a normal file.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "vqpak: Input file t/twice has 1 other link.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "vqpak: Output file t/taken.vqx already exists.\n")) << r.err;
  EXPECT_EQ(get("t/taken.vqx"), "someone's file");
  EXPECT_EQ(entriesOf(at("t")), (std::vector<std::string>{"-link", "fifo", "taken", "taken.vqx", "target",
                                                          "target.vqx", "twice"}));
  // -f overrides the same refusals it overrides for a named file.  (The
  // FIFO goes: with -f it would be read, and nothing writes to it.)
  std::filesystem::remove(at("t/fifo"));
  r = vq({"-rkf", "t"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(decompressedBytes(get("t/taken.vqx")), kData);
  EXPECT_EQ(decompressedBytes(get("t/-link.vqx")), kData);
  EXPECT_EQ(decompressedBytes(get("t/twice.vqx")), kData);
}

TEST_F(CliRecursive, ToStandardOutputTheFilesComeInNameOrder) {
  put("t/b", "second\n");
  put("t/a", "first\n");
  put("t/c/d", "third\n");
  Result r = vq({"-rc", "t"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(decompressedBytes(r.out), "first\nsecond\nthird\n");
  EXPECT_EQ(entriesOf(at("t")), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CliRecursive, WithoutTheFlagADirectoryIsStillRefused) {
  put("t/a", kData);
  Result r = vq({"t"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "vqpak: Input file t is a directory.\n");
  EXPECT_EQ(get("t/a"), kData);
}

TEST_F(CliRecursive, UsageNamesTheFlag) {
  Result r = vq({"--help"});
  EXPECT_TRUE(contains(r.out, "   -r --recursive      operate on the files under named directories\n"))
      << r.out;
}

}  // namespace
