// message.cpp -- the allocation-free message writer (see message.h for why
// the give-up paths need one).
#include "message.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vqpak_cli {

void Msg::add(const char *s) {
  if (s == nullptr) s = "(null)";
  for (; *s != '\0'; s++) put(*s);
}

void Msg::add(long v) {
  char digits[24];
  int n = 0;
  // Work on the negative value so that the most negative long is fine.
  const bool neg = v < 0;
  long w = neg ? v : -v;
  do {
    digits[n++] = static_cast<char>('0' - (w % 10));
    w /= 10;
  } while (w != 0);
  if (neg) put('-');
  while (n > 0) put(digits[--n]);
}

void Msg::add(const Piece &p) {
  if (p.is_number)
    add(p.number);
  else
    add(p.text);
}

void Msg::flush() {
  if (len_ == 0) return;
  if (ctx_ == Ctx::Main) {
    std::fwrite(buf_, 1, len_, stderr);
  } else {
    std::size_t done = 0;
    while (done < len_) {
      ssize_t w = ::write(2, buf_ + done, len_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
  }
  len_ = 0;
}

void say(Ctx ctx, std::initializer_list<Piece> pieces) {
  Msg m(ctx);
  for (const Piece &p : pieces) m.add(p);
}

}  // namespace vqpak_cli
