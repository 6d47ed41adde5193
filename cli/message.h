// message.h -- the allocation-free message writer of the give-up paths.
//
// A failure may be reported from the main flow or from a signal catcher that
// interrupted it anywhere, also inside stdio or the allocator.  So a message
// is composed from a braced list of pieces on the stack (texts and decimal
// numbers) into a fixed buffer: nothing is allocated, nothing is formatted by
// printf.  From the main flow the buffer goes out through stderr, in order
// with the program's other messages; from a catcher straight to descriptor 2
// with write(2), which is async-signal-safe.
#ifndef VQPAK_CLI_MESSAGE_H
#define VQPAK_CLI_MESSAGE_H

#include <cstddef>
#include <initializer_list>

namespace vqpak_cli {

// Where a give-up path runs: the main flow may use stdio; a signal catcher
// may only use async-signal-safe calls.
enum class Ctx { Main, Signal };

// One piece of a message: a text or a decimal number.
struct Piece {
  const char *text;
  long number;
  bool is_number;
  Piece(const char *s) : text(s), number(0), is_number(false) {}
  Piece(int v) : text(nullptr), number(v), is_number(true) {}
  Piece(long v) : text(nullptr), number(v), is_number(true) {}
};

class Msg {
 public:
  explicit Msg(Ctx ctx) : ctx_(ctx) {}
  Msg(const Msg &) = delete;
  Msg &operator=(const Msg &) = delete;
  ~Msg() { flush(); }

  void add(const char *s);
  void add(long v);
  void add(const Piece &p);
  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  void flush();

 private:
  Ctx ctx_;
  std::size_t len_ = 0;
  char buf_[1024];
};

void say(Ctx ctx, std::initializer_list<Piece> pieces);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_MESSAGE_H
