// list.cpp -- the lines of -l, and the messages about what a walk found.
//
// Columns are right-aligned under their headings, two blanks apart; the
// name, which may hold blanks, is last, so a script can split a line at
// white space seven times and take the rest as the name.  A number wider
// than its column widens the line rather than being cut.  "-" stands for
// what is not known: the sizes of an input whose walk stopped at a fault.
//
// The block lines of -v are kept until their input's line has been
// written above them: in memory up to kBlockLinesInMemory, beyond that in
// a temporary file, so that even the million blocks of a 50 GB input take
// bounded memory.
#include "list.h"

#include <cinttypes>
#include <string>

#include "failure.h"
#include "list_walk.h"

namespace vqpak_cli {
namespace {

constexpr std::size_t kBlockLinesInMemory = std::size_t(1) << 20;

const char kFileHeading[] =
    "  streams  blocks  level  compressed  uncompressed  ratio  check  name\n";
const char kBlockHeading[] =
    "      stream     block      bit offset         bits       bytes    ratio  crc\n";

std::string number(std::uint64_t v) { return std::to_string(v); }

std::string ratio(std::uint64_t out, std::uint64_t in) {
  if (in == 0) return "-";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(out) / static_cast<double>(in));
  return buf;
}

std::string level_text(unsigned levels) {
  if (levels == 0) return "-";
  if ((levels & (levels - 1)) != 0) return "mixed";
  int k = 0;
  while ((levels >> k) != 1u) k++;
  return std::to_string(k);
}

void file_line(const std::string &streams, const std::string &blocks, const std::string &level,
               const std::string &compressed, const std::string &uncompressed,
               const std::string &r, const char *check, const char *name) {
  std::printf("%9s%8s%7s%12s%14s%7s%7s  %s\n", streams.c_str(), blocks.c_str(), level.c_str(),
              compressed.c_str(), uncompressed.c_str(), r.c_str(), check, name);
}

void check_stdout() {
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) io_error();
}

// The -v lines of one input, held until the input's own line is out.
class BlockLines final : public BlockSink {
 public:
  BlockLines() = default;
  BlockLines(const BlockLines &) = delete;
  BlockLines &operator=(const BlockLines &) = delete;
  ~BlockLines() {
    if (spill_ != nullptr) std::fclose(spill_);
  }

  void fact(const BlockFact &f) override {
    const bool known = f.ok || f.block == 0;
    const std::string block = f.block == 0 ? "end" : number(f.block);
    const std::string bits = f.bits > 0 || known ? number(f.bits) : "-";
    const std::string bytes = f.block != 0 && f.ok ? number(f.bytes) : "-";
    const std::string r = f.block != 0 && f.ok ? ratio(8 * f.bytes, f.bits) : "-";
    char line[200];
    std::snprintf(line, sizeof line, "%12u%10s%16" PRIu64 "%13s%12s%9s%5s\n", f.stream,
                  block.c_str(), f.bit, bits.c_str(), bytes.c_str(), r.c_str(),
                  f.ok ? "ok" : "BAD");
    held_ += line;
    if (held_.size() >= kBlockLinesInMemory) spill();
  }

  void write_out() {
    if (spill_ != nullptr) {
      if (std::fflush(spill_) == EOF) io_error();
      std::rewind(spill_);
      char buf[1 << 16];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, spill_)) > 0) std::fwrite(buf, 1, n, stdout);
      if (std::ferror(spill_)) io_error();
    }
    std::fwrite(held_.data(), 1, held_.size(), stdout);
  }

 private:
  void spill() {
    if (spill_ == nullptr) spill_ = std::tmpfile();
    if (spill_ == nullptr) io_error();
    std::fwrite(held_.data(), 1, held_.size(), spill_);
    if (std::ferror(spill_)) io_error();
    held_.clear();
  }

  std::string held_;
  std::FILE *spill_ = nullptr;
};

// What the walk found, on standard error, naming the input and the bit.
void report(const Options &opt, const RunState &run, const WalkSummary &s) {
  if (s.fault != Fault::None)
    std::fprintf(stderr, "%s: %s: %s, at bit %" PRIu64 "\n", prog_name(), run.in_name,
                 s.fault_text.c_str(), s.fault_bit);
  // As when testing, even under -q: the ignored bytes may hold data.
  if (s.trailing > 0)
    std::fprintf(stderr,
                 "%s: %s: trailing garbage after EOF ignored (%" PRIu64 " bytes from byte %" PRIu64
                 ")\n",
                 prog_name(), run.in_name, s.trailing, s.trailing_at);
  if (s.odd_padding > 0 && opt.noisy)
    std::fprintf(stderr,
                 "%s: %s: %u stream%s padded with bits that are not 0 (first at bit %" PRIu64
                 "); the data are intact\n",
                 prog_name(), run.in_name, s.odd_padding, s.odd_padding > 1 ? "s are" : " is",
                 s.first_odd_padding_bit);
}

}  // namespace

Listing::Listing(const Options &opt) : opt_(opt) {
  std::fputs(kFileHeading, stdout);
  check_stdout();
}

bool Listing::list(const RunState &run, std::FILE *in) {
  BlockLines lines;
  const bool verbose = opt_.verbosity >= 1;
  const WalkSummary s = walk_blocks(in, opt_.threads, verbose ? &lines : nullptr);
  if (in != stdin && std::fclose(in) == EOF) io_error();

  const bool ok = s.fault == Fault::None;
  report(opt_, run, s);
  file_line(number(s.streams), number(s.blocks), level_text(s.levels),
            ok ? number(s.compressed) : "-", ok ? number(s.uncompressed) : "-",
            ok ? ratio(s.uncompressed, s.compressed) : "-", ok ? "ok" : "BAD", run.in_name);
  if (verbose) {
    std::fputs(kBlockHeading, stdout);
    lines.write_out();
  }
  check_stdout();

  listed_++;
  streams_ += s.streams;
  blocks_ += s.blocks;
  levels_ |= s.levels;
  compressed_ += s.compressed;
  uncompressed_ += s.uncompressed;
  any_bad_ = any_bad_ || !ok;
  return ok;
}

void Listing::finish() {
  if (listed_ > 1) {
    char name[32];
    std::snprintf(name, sizeof name, "(%u files)", listed_);
    file_line(number(streams_), number(blocks_), level_text(levels_),
              any_bad_ ? "-" : number(compressed_), any_bad_ ? "-" : number(uncompressed_),
              any_bad_ ? "-" : ratio(uncompressed_, compressed_), any_bad_ ? "BAD" : "ok",
              name);
  }
  check_stdout();
}

}  // namespace vqpak_cli
