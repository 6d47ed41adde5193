// shapegen -- writes compressed files whose cost to decode lies in their
// shape rather than their bytes: many tiny streams joined in one file, or
// one stream of many tiny blocks.  A decoder whose work per stream or per
// block is more than a constant shows it on these files long before it
// shows on ordinary ones.  bench/shapes times the programs on them.
//
//   shapegen text N K OUT [RAW]   N joined streams of K bytes of log text
//   shapegen empty N OUT [RAW]    N joined empty streams
//   shapegen byte N OUT [RAW]     N joined streams of one byte each
//   shapegen blocks N OUT [RAW]   one stream of N blocks of one byte each
//
// RAW, when given, receives the bytes OUT decompresses to.
//
// Every stream is level 9, as `vqpak -9` (and the program's default)
// writes it, and every byte of OUT comes from the library's encoder: the
// text streams through the one-shot call, the blocks through the stream
// interface with a VQ_FLUSH after each byte (each flush ends a block).
// The output is the same on every run and machine: the text comes from a
// fixed-seed generator, and the encoder's output does not depend on
// threads or timing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vqlib.h"

namespace {

constexpr int kLevel = 9;
constexpr int kWorkFactor = 30; // the program's default

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "shapegen: %s\n", what);
  std::exit(1);
}

// A file written through a large buffer, every write checked.
class Output {
 public:
  explicit Output(const char *path) : f_(path != nullptr ? std::fopen(path, "wb") : nullptr) {
    if (path != nullptr && f_ == nullptr) fail("cannot create an output file");
    if (f_ != nullptr) std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
  }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() {
    if (f_ != nullptr) std::fclose(f_);
  }

  void write(std::string_view bytes) {
    if (f_ != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
      fail("write error");
  }
  void close() {
    if (f_ != nullptr && std::fclose(f_) != 0) fail("write error");
    f_ = nullptr;
  }

 private:
  std::FILE *f_;
};

// A server log cut into pieces: lines of a timestamp, host, process and
// request counter that move on from line to line, and fields drawn from a
// fixed-seed generator.  Every piece therefore holds different text, as
// the streams of an appended log do, and a 4 kB piece compresses to about
// 29% of its size, a 1 kB one to 46%.
class LogText {
 public:
  // The next k bytes of the log, which goes on where the last call cut it.
  std::string next(std::size_t k) {
    while (pending_.size() < k) pending_ += line();
    std::string text = pending_.substr(0, k);
    pending_.erase(0, k);
    return text;
  }

 private:
  std::uint64_t random() { // splitmix64
    std::uint64_t z = (seed_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  std::string line() {
    static const char *const kPaths[] = {"/api/v1/items", "/api/v1/users", "/static/app.js",
                                         "/healthz", "/api/v1/orders", "/login"};
    static const int kStatus[] = {200, 200, 200, 200, 304, 404, 500};
    const std::uint64_t ms = 1000 * 36000 + line_no_ * 37; // from 10:00:00, 37 ms apart
    const std::uint64_t r = random();
    const std::uint64_t t = random();
    char buf[200];
    const int n = std::snprintf(
        buf, sizeof buf,
        "2027-01-03 %02u:%02u:%02u.%03u host%02u vqd[%u]: req %llu from 10.%u.%u.%u "
        "trace %08x GET %s/%u status %d %u bytes %u ms\n",
        unsigned(ms / 3600000 % 24), unsigned(ms / 60000 % 60), unsigned(ms / 1000 % 60),
        unsigned(ms % 1000), unsigned(r % 16), unsigned(4000 + (r >> 4) % 64),
        static_cast<unsigned long long>(line_no_), unsigned(t % 4), unsigned((t >> 2) % 256),
        unsigned((t >> 10) % 256), unsigned(t >> 32), kPaths[(r >> 10) % 6],
        unsigned((r >> 13) % 100000), kStatus[(r >> 30) % 7], unsigned((r >> 33) % 65536),
        unsigned((r >> 49) % 900));
    line_no_++;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  std::string pending_; // generated, not yet handed out
  std::uint64_t seed_ = 0x5EED;
  std::uint64_t line_no_ = 0;
};

// One whole stream of `in`, as the encoder writes it.
std::string compress_stream(std::string_view in) {
  std::string out(VQX_vqCompressBound(in.size()), '\0');
  unsigned len = static_cast<unsigned>(out.size());
  if (VQX_vqBuffToBuffCompress(out.data(), &len, in.data(), static_cast<unsigned>(in.size()),
                               kLevel, 0, kWorkFactor) != VQ_OK)
    fail("compression failed");
  out.resize(len);
  return out;
}

// The encoder is deterministic, so a stream of the same bytes is the same
// stream: the tiny shapes compress each distinct input once.  A million
// fresh level-9 streams would spend most of the generator's time setting
// up a block workspace for one byte or none.
class StreamCache {
 public:
  const std::string &get(const std::string &in) {
    auto it = streams_.find(in);
    if (it == streams_.end()) it = streams_.emplace(in, compress_stream(in)).first;
    return it->second;
  }

 private:
  std::map<std::string, std::string> streams_;
};

void joined_text(long n, std::size_t k, Output &out, Output &raw) {
  LogText text;
  for (long i = 0; i < n; i++) {
    const std::string in = text.next(k);
    out.write(compress_stream(in));
    raw.write(in);
  }
}

// Empty streams (k == 0) or one-byte streams (k == 1), the bytes taken
// from the log in turn, so that neighbouring streams differ.
void joined_tiny(long n, std::size_t k, Output &out, Output &raw) {
  LogText text;
  StreamCache cache;
  for (long i = 0; i < n; i++) {
    const std::string in = text.next(k);
    out.write(cache.get(in));
    raw.write(in);
  }
}

// Hands out whatever the stream has produced so far.
void drain(vq_stream &strm, std::vector<char> &buf, Output &out) {
  out.write(std::string_view(buf.data(), buf.size() - strm.avail_out));
  strm.next_out = buf.data();
  strm.avail_out = static_cast<unsigned>(buf.size());
}

// Runs one flush or finish of the bytes at next_in to completion.
void complete(vq_stream &strm, int action, int done, std::vector<char> &buf, Output &out) {
  for (;;) {
    const int r = VQX_vqCompress(&strm, action);
    if (r < 0) fail("compression failed");
    if (r == done) return;
    drain(strm, buf, out);
  }
}

void one_byte_blocks(long n, Output &out, Output &raw) {
  vq_stream strm{};
  if (VQX_vqCompressInit(&strm, kLevel, 0, kWorkFactor) != VQ_OK) fail("init failed");
  std::vector<char> buf(1 << 20);
  strm.next_out = buf.data();
  strm.avail_out = static_cast<unsigned>(buf.size());
  LogText text;
  for (long i = 0; i < n; i++) {
    std::string byte = text.next(1);
    strm.next_in = byte.data();
    strm.avail_in = 1;
    complete(strm, VQ_FLUSH, VQ_RUN_OK, buf, out);
    raw.write(byte);
  }
  strm.avail_in = 0;
  complete(strm, VQ_FINISH, VQ_STREAM_END, buf, out);
  drain(strm, buf, out);
  VQX_vqCompressEnd(&strm);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: shapegen text N K OUT [RAW]\n"
               "       shapegen empty|byte|blocks N OUT [RAW]\n");
  std::exit(2);
}

long count(const char *word) {
  char *end = nullptr;
  const long v = std::strtol(word, &end, 10);
  if (*word == '\0' || *end != '\0' || v < 0) usage();
  return v;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) usage();
  const std::string kind = argv[1];
  const bool text = kind == "text";
  if (!text && kind != "empty" && kind != "byte" && kind != "blocks") usage();
  const int paths = text ? 4 : 3; // index of OUT
  if (argc < paths + 1 || argc > paths + 2) usage();
  const long n = count(argv[2]);
  const long k = text ? count(argv[3]) : 0;
  Output out(argv[paths]);
  Output raw(argc > paths + 1 ? argv[paths + 1] : nullptr);
  if (text)
    joined_text(n, static_cast<std::size_t>(k), out, raw);
  else if (kind == "blocks")
    one_byte_blocks(n, out, raw);
  else
    joined_tiny(n, kind == "byte" ? 1 : 0, out, raw);
  out.close();
  raw.close();
  return 0;
}
