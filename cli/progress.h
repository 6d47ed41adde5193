// progress.h -- the progress line of -v on a terminal: how much of the
// input file is done, and how fast.
//
// At verbosity 1 the name column ("  file: ") is written before the work
// starts and the result after it, on the same line.  A long file would
// leave that line silent for minutes, so when standard error is a terminal
// and the work has run for a second, the text " 42%, 12.3 MB/s" is drawn
// after the name and redrawn a few times a second, each time by backing
// over the previous text.  It is wiped (backspaces, spaces, backspaces)
// before the result is written, so the finished line reads exactly as it
// does without it.  When standard error is not a terminal nothing is ever
// written: logs and the scripts that read them see no change.
#ifndef VQPAK_CLI_PROGRESS_H
#define VQPAK_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace vqpak_cli {

class Progress {
 public:
  // Shows progress only at verbosity 1 (more -v's write block details of
  // their own into the line), with standard error a terminal wide enough
  // for the text after a name column of `column` characters, an input that
  // is a regular file of known size (a percentage needs one), and an
  // output (none when testing) that is not a terminal, where the
  // backspaces would eat into the decompressed text.
  Progress(int verbosity, std::FILE *in, std::FILE *out, int column);
  ~Progress() { erase(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // True when a redraw is due; cheap enough to ask once per chunk.  The
  // caller then passes the bytes of input done so far to show().
  bool due() {
    if (!active_) return false;
    return Clock::now() >= next_;
  }
  void show(std::uint64_t input_done);

  // The input's read position, for loops where the library reads it.
  std::uint64_t position() const;

  // Wipes the text, if any is on the screen; the line is left as it was.
  void erase();

 private:
  using Clock = std::chrono::steady_clock;

  void draw(const char *text, int len);

  std::FILE *in_;
  bool active_ = false;
  std::uint64_t total_ = 0;
  Clock::time_point start_;
  Clock::time_point next_;
  int shown_ = 0;  // characters of progress text now after the name column
};

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_PROGRESS_H
