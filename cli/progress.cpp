// progress.cpp -- drawing and wiping the progress text (see progress.h).
//
// The text only ever grows or shrinks at the end of the line, so it is
// redrawn by backing over it with backspaces: unlike a carriage return,
// that leaves the name column alone and needs no copy of it.  A backspace
// cannot go back past a wrapped line, hence the width check at the start.
#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vqpak_cli {
namespace {

using std::chrono::milliseconds;

// Work that ends sooner shows nothing; after that, a few redraws a second
// are enough to look alive without flooding a slow terminal.
constexpr milliseconds kFirstDelay{1000};
constexpr milliseconds kInterval{250};

// The longest text: " 100%, " and a rate of up to 99999.9 MB/s.
constexpr int kTextMax = 24;

// Terminal width; a pseudo-terminal that was never given a size says 0,
// which is taken as the traditional 80.
int terminal_columns() {
  struct winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

void put_repeated(char c, int n) {
  for (int i = 0; i < n; i++) std::fputc(c, stderr);
}

}  // namespace

Progress::Progress(int verbosity, std::FILE *in, std::FILE *out, int column) : in_(in) {
  if (verbosity != 1 || in == nullptr || !isatty(STDERR_FILENO)) return;
  if (out != nullptr && isatty(fileno(out))) return;
  struct stat st;
  if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  // Room for the text and the cursor after it, so nothing wraps.
  if (column + kTextMax >= terminal_columns()) return;
  total_ = static_cast<std::uint64_t>(st.st_size);
  start_ = Clock::now();
  next_ = start_ + kFirstDelay;
  active_ = true;
}

std::uint64_t Progress::position() const {
  const off_t pos = ftello(in_);
  return pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
}

void Progress::show(std::uint64_t input_done) {
  const Clock::time_point now = Clock::now();
  next_ = now + kInterval;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::uint64_t done = std::min(input_done, total_);
  const int percent = static_cast<int>(done * 100 / total_);
  double rate = seconds > 0 ? static_cast<double>(done) / 1e6 / seconds : 0.0;
  rate = std::min(rate, 99999.9);
  char text[kTextMax + 8];
  const int len = std::snprintf(text, sizeof text, " %3d%%, %.1f MB/s", percent, rate);
  if (len > 0) draw(text, std::min(len, kTextMax));
}

void Progress::draw(const char *text, int len) {
  put_repeated('\b', shown_);
  std::fwrite(text, 1, static_cast<std::size_t>(len), stderr);
  // A shorter text leaves the tail of the longer one: blank it.
  if (len < shown_) {
    put_repeated(' ', shown_ - len);
    put_repeated('\b', shown_ - len);
  }
  shown_ = len;
  std::fflush(stderr);
}

void Progress::erase() {
  if (shown_ == 0) return;
  put_repeated('\b', shown_);
  put_repeated(' ', shown_);
  put_repeated('\b', shown_);
  shown_ = 0;
  std::fflush(stderr);
}

}  // namespace vqpak_cli
