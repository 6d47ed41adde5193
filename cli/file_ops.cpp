// file_ops.cpp -- the per-file operations and the refusals that keep a
// user's files safe.
//
// The checks run in a fixed order, each refusing the current file with its
// own message; only then are the streams opened.  In file-to-file mode the
// output is written under a temporary name and made final only when it is
// complete and on disk (durable_output.h); the cleanup is told to remove
// the temporary from the moment it exists until that rename, so a failure
// never leaves a partial file behind while its input is still there, and
// the input goes only after the rename is on disk.
#include "file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "file_checks.h"
#include "durable_output.h"
#include "signals.h"
#include "stream_loops.h"

namespace vqpak_cli {
namespace {

class FileOperation {
 public:
  FileOperation(const Options &opt, RunState &run) : opt_(opt), run_(run) {}

  void compress(const char *name);
  void uncompress(const char *name);
  void test(const char *name);
  void list(const char *name, Listing &listing);

 private:
  // A refusal: the message has been written; note the failure and let the
  // caller go on with the next file.
  void refuse() { set_exit(1); }

  bool named_input() const { return opt_.src != SrcMode::StdinToStdout; }
  bool file_to_file() const { return opt_.src == SrcMode::FileToFile; }

  void set_names(const char *name, const char *stdin_out_name);
  void refuse_terminal(bool reading);
  bool input_readable(const char *label);
  bool input_not_directory();
  bool input_not_compressed_name();
  bool input_regular_unless_forced();
  bool output_name_free();
  bool link_count_acceptable();
  bool prepare_file_to_file();
  bool open_file_pair(std::FILE *&in, std::FILE *&out);
  std::FILE *create_output();
  void discard_output(std::FILE *out);
  bool commit_output();
  bool open_named_input(std::FILE *&in);
  bool open_for_compress(std::FILE *&in, std::FILE *&out);
  bool open_for_uncompress(std::FILE *&in, std::FILE *&out);
  bool map_compressed_name();
  void verbose_name_column();
  InputSnapshot snapshot_opened_input(std::FILE *in);
  void settle_input(const InputSnapshot &opened, const char *change, const char *verb);

  const Options &opt_;
  RunState &run_;
};

// The input keeps its name; a named output starts as a copy of it, so that
// the suffix rules can work on it.
void FileOperation::set_names(const char *name, const char *stdin_out_name) {
  switch (opt_.src) {
    case SrcMode::StdinToStdout:
      copy_file_name(run_.in_name, "(stdin)");
      copy_file_name(run_.out_name, stdin_out_name);
      break;
    case SrcMode::FileToFile:
      copy_file_name(run_.in_name, name);
      copy_file_name(run_.out_name, name);
      break;
    case SrcMode::FileToStdout:
      copy_file_name(run_.in_name, name);
      copy_file_name(run_.out_name, stdin_out_name);
      break;
  }
}

// Compressed data on a terminal is never what the user meant: refuse, and
// point at the help text.
void FileOperation::refuse_terminal(bool reading) {
  const char *pn = prog_name();
  if (reading)
    std::fprintf(stderr, "%s: I won't read compressed data from a terminal.\n", pn);
  else
    std::fprintf(stderr, "%s: I won't write compressed data to a terminal.\n", pn);
  std::fprintf(stderr, "%s: For help, type: `%s --help'.\n", pn, pn);
  refuse();
}

// The checks below each refuse the current file (message and status 1) and
// return false when it must be skipped.  `label` is "input file", or
// "input" in test mode.
bool FileOperation::input_readable(const char *label) {
  if (file_exists(run_.in_name)) return true;
  std::fprintf(stderr, "%s: Can't open %s %s: %s.\n", prog_name(), label,
               run_.in_name, std::strerror(errno));
  refuse();
  return false;
}

bool FileOperation::input_not_directory() {
  if (!is_directory(run_.in_name)) return true;
  std::fprintf(stderr, "%s: Input file %s is a directory.\n", prog_name(), run_.in_name);
  refuse();
  return false;
}

// Compressing a compressed file again is almost always a slip of the
// fingers, so even -f does not override this.
bool FileOperation::input_not_compressed_name() {
  for (const SuffixPair &s : kSuffixes) {
    if (has_suffix(run_.in_name, s.compressed)) {
      if (opt_.noisy)
        std::fprintf(stderr, "%s: Input file %s already has %s suffix.\n", prog_name(),
                     run_.in_name, s.compressed);
      refuse();
      return false;
    }
  }
  return true;
}

// Links, devices and the like are skipped unless forced: removing the input
// afterwards would remove the link, not the data it points at.
bool FileOperation::input_regular_unless_forced() {
  if (opt_.force || !not_a_standard_file(run_.in_name)) return true;
  if (opt_.noisy)
    std::fprintf(stderr, "%s: Input file %s is not a normal file.\n", prog_name(),
                 run_.in_name);
  refuse();
  return false;
}

// Existing output under -f: removed, and a failure to remove it shows up as
// the create message a moment later.  Without -f: refused.  A directory is
// never removed, not even an empty one: -f is about replacing a file, and a
// directory under the name is far more likely someone's work than a stale
// output.  Hence unlink, never remove(), which falls back to rmdir.
bool FileOperation::output_name_free() {
  if (!file_exists(run_.out_name)) return true;
  if (opt_.force && names_a_directory(run_.out_name)) {
    std::fprintf(stderr, "%s: Output file %s is a directory.\n", prog_name(), run_.out_name);
    refuse();
    return false;
  }
  if (opt_.force) {
    ::unlink(run_.out_name);
    return true;
  }
  std::fprintf(stderr, "%s: Output file %s already exists.\n", prog_name(), run_.out_name);
  refuse();
  return false;
}

// Removing an input with other hard links would not free its data and
// would surprise whoever uses the other names.
bool FileOperation::link_count_acceptable() {
  if (opt_.force) return true;
  const int n = count_hard_links(run_.in_name);
  if (n <= 0) return true;
  std::fprintf(stderr, "%s: Input file %s has %d other link%s.\n", prog_name(),
               run_.in_name, n, n > 1 ? "s" : "");
  refuse();
  return false;
}

// File-to-file only: the output name must be free and the input may be
// removed later; then its status is saved for the output.
bool FileOperation::prepare_file_to_file() {
  if (!output_name_free()) return false;
  if (!link_count_acceptable()) return false;
  save_input_meta(run_.in_name, run_.input_meta);
  return true;
}

// Opens the input and creates the output of a file-to-file operation.
// Returns false after a refusal.
bool FileOperation::open_file_pair(std::FILE *&in, std::FILE *&out) {
  in = std::fopen(run_.in_name, "rb");
  const int in_errno = errno;
  out = create_output();
  if (out == nullptr) {
    std::fprintf(stderr, "%s: Can't create output file %s: %s.\n", prog_name(),
                 run_.out_name, std::strerror(errno));
    if (in != nullptr) std::fclose(in);
    refuse();
    return false;
  }
  if (in == nullptr) {
    std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", prog_name(),
                 run_.in_name, std::strerror(in_errno));
    discard_output(out);
    refuse();
    return false;
  }
  return true;
}

// The final name is taken only by the last rename, so the refusals that
// creating it exclusively would have given come here, before any work:
// anything under the name (a dangling link, an unreadable file), an empty
// name, a name the file system rejects.  Then the temporary is created
// with the cleanup armed for it, both under held interrupts, so that no
// signal can leave it behind unrecorded.
std::FILE *FileOperation::create_output() {
  struct stat st;
  if (run_.out_name[0] == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  if (lstat(run_.out_name, &st) == 0) {
    errno = EEXIST;
    return nullptr;
  }
  if (errno != ENOENT) return nullptr;
  InterruptsHeld held;
  std::FILE *out = create_temporary_output(run_.out_name, run_.temp_name);
  if (out != nullptr) {
    watch_output(out);
    set_delete_output_on_failure(true);
  }
  return out;
}

// An output that is of no use: its temporary goes, and the cleanup forgets it.
void FileOperation::discard_output(std::FILE *out) {
  InterruptsHeld held;
  if (out != nullptr) std::fclose(out);
  unwatch_output();
  set_delete_output_on_failure(false);
  if (std::remove(run_.temp_name) != 0) io_error();
}

// Gives the sealed temporary its final name (replacing an existing file
// only under -f) and puts the rename on disk.  False after a refusal: a
// file took the name while we worked, and is left alone.
bool FileOperation::commit_output() {
  {
    InterruptsHeld held;
    const int rc = opt_.force ? std::rename(run_.temp_name, run_.out_name)
                              : rename_no_replace(run_.temp_name, run_.out_name);
    if (rc != 0) {
      if (errno != EEXIST || opt_.force) io_error();
      std::fprintf(stderr, "%s: Output file %s already exists.\n", prog_name(),
                   run_.out_name);
      discard_output(nullptr);
      refuse();
      return false;
    }
    set_delete_output_on_failure(false);
  }
  if (const int err = sync_directory_of(run_.out_name); err != 0) {
    errno = err;
    io_error();
  }
  return true;
}

// The input of decompression to stdout and of a test.  Their message has
// no space after the second colon, unlike compression's, and scripts may
// match it as it is.
bool FileOperation::open_named_input(std::FILE *&in) {
  in = std::fopen(run_.in_name, "rb");
  if (in != nullptr) return true;
  std::fprintf(stderr, "%s: Can't open input file %s:%s.\n", prog_name(), run_.in_name,
               std::strerror(errno));
  refuse();
  return false;
}

bool FileOperation::open_for_compress(std::FILE *&in, std::FILE *&out) {
  switch (opt_.src) {
    case SrcMode::StdinToStdout:
      in = stdin;
      out = stdout;
      if (isatty(fileno(stdout))) {
        refuse_terminal(false);
        return false;
      }
      return true;
    case SrcMode::FileToStdout: {
      in = std::fopen(run_.in_name, "rb");
      const int in_errno = errno;
      out = stdout;
      if (isatty(fileno(stdout))) {
        if (in != nullptr) std::fclose(in);
        refuse_terminal(false);
        return false;
      }
      if (in == nullptr) {
        std::fprintf(stderr, "%s: Can't open input file %s: %s.\n", prog_name(),
                     run_.in_name, std::strerror(in_errno));
        refuse();
        return false;
      }
      return true;
    }
    case SrcMode::FileToFile:
      return open_file_pair(in, out);
  }
  panic("compress: bad srcMode");
}

bool FileOperation::open_for_uncompress(std::FILE *&in, std::FILE *&out) {
  switch (opt_.src) {
    case SrcMode::StdinToStdout:
      in = stdin;
      out = stdout;
      if (isatty(fileno(stdin))) {
        refuse_terminal(true);
        return false;
      }
      return true;
    case SrcMode::FileToStdout:
      // Decompressed data on a terminal is fine: it is what the user has.
      out = stdout;
      return open_named_input(in);
    case SrcMode::FileToFile:
      return open_file_pair(in, out);
  }
  panic("uncompress: bad srcMode");
}

// Derives the output name from a compressed name; false when no suffix
// applies and ".out" had to be appended instead.
bool FileOperation::map_compressed_name() {
  for (const SuffixPair &s : kSuffixes)
    if (map_suffix(run_.out_name, s.compressed, s.plain)) return true;
  std::strcat(run_.out_name, ".out");
  return false;
}

void FileOperation::verbose_name_column() {
  if (opt_.verbosity < 1) return;
  std::fprintf(stderr, "  %s: ", run_.in_name);
  const int n = static_cast<int>(std::strlen(run_.in_name));
  for (int i = n; i < run_.longest_file_name; i++) std::fputc(' ', stderr);
  std::fflush(stderr);
}

// Taken as soon as the input is open, before a byte of it is read.
InputSnapshot FileOperation::snapshot_opened_input(std::FILE *in) {
  InputSnapshot snap;
  if (!snapshot_input(fileno(in), snap)) io_error();
  return snap;
}

// Why the input is not what was opened, by its descriptor: the bytes read
// against its size at open, then its status after the last read.  Only a
// regular file has a size to go by.
const char *change_while_read(const InputSnapshot &opened, const InputRead &read) {
  if (!opened.regular) return nullptr;
  // A file that reports no size yet has content (the kernel's files under
  // /proc and /sys) tells nothing by its byte count: it changed only if
  // its status did.  A real empty file that is written to meanwhile gets a
  // size, and a modification time, of its own.
  if (opened.size == 0 && read.at_end.st_size == 0) return change_since_open(opened, read.at_end);
  const auto expected = static_cast<std::uint64_t>(opened.unread);
  if (read.bytes < expected) return "it shrank";
  if (read.bytes > expected) return "it grew";
  return change_since_open(opened, read.at_end);
}

// After the output is complete (and, for a file, in place): the input goes
// only in file-to-file mode without -k, only if it is a regular file, and
// only if its name still leads to that file, unchanged since it was opened
// (checked last thing, so a change made while the output was put in place
// is seen too).  A changed input is always kept, whatever -k says: it holds
// data the output lacks.  Its output is kept as well: it is a valid stream
// of what was read, and after a truncation it may hold the only copy of the
// bytes cut off.  The change is reported, even under -q, with status 1: the
// environment changed the file under the program, and 2 would claim corrupt
// compressed data.
void FileOperation::settle_input(const InputSnapshot &opened, const char *change,
                                 const char *verb) {
  if (change == nullptr && opened.regular && named_input())
    change = name_change_since_open(run_.in_name, opened);
  if (change != nullptr) {
    std::fprintf(stderr, "%s: Input file %s changed while it was being %s (%s); ", prog_name(),
                 run_.in_name, verb, change);
    if (file_to_file())
      std::fprintf(stderr, "it is not removed, and %s holds the data as they were read.\n",
                   run_.out_name);
    else
      std::fprintf(stderr, "the output holds the data as they were read.\n");
    refuse();
    return;
  }
  if (!file_to_file() || opt_.keep_inputs || !opened.regular) return;
  // unlink, not remove(): even a name replaced by a directory is never
  // taken for the input.
  if (::unlink(run_.in_name) != 0) io_error();
}

void FileOperation::compress(const char *name) {
  set_delete_output_on_failure(false);
  if (name == nullptr && named_input()) panic("compress: bad modes\n");

  set_names(name, "(stdout)");
  if (file_to_file()) std::strcat(run_.out_name, ".vqx");

  if (named_input() && !input_readable("input file")) return;
  if (!input_not_compressed_name()) return;
  if (named_input() && !input_not_directory()) return;
  if (file_to_file()) {
    if (!input_regular_unless_forced()) return;
    if (!prepare_file_to_file()) return;
  }

  std::FILE *in = nullptr;
  std::FILE *out = nullptr;
  if (!open_for_compress(in, out)) return;
  const InputSnapshot opened = snapshot_opened_input(in);

  verbose_name_column();

  watch_output(out);
  const InputRead read = compress_stream(opt_, run_, in, out);
  unwatch_output();

  if (file_to_file() && !commit_output()) return;
  settle_input(opened, change_while_read(opened, read), "compressed");
}

void FileOperation::uncompress(const char *name) {
  set_delete_output_on_failure(false);
  if (name == nullptr && named_input()) panic("uncompress: bad modes\n");

  set_names(name, "(stdout)");
  const bool cant_guess = file_to_file() && !map_compressed_name();

  if (named_input() && !input_readable("input file")) return;
  if (named_input() && !input_not_directory()) return;
  if (file_to_file() && !input_regular_unless_forced()) return;
  if (cant_guess && opt_.noisy)
    std::fprintf(stderr, "%s: Can't guess original name for %s -- using %s\n",
                 prog_name(), run_.in_name, run_.out_name);
  if (file_to_file() && !prepare_file_to_file()) return;

  std::FILE *in = nullptr;
  std::FILE *out = nullptr;
  if (!open_for_uncompress(in, out)) return;
  const InputSnapshot opened = snapshot_opened_input(in);

  verbose_name_column();

  watch_output(out);
  const Decoded decoded = uncompress_stream(opt_, run_, in, out);
  unwatch_output();

  const bool magic_ok = decoded != Decoded::NotCompressed;
  if (!magic_ok) {
    // Not compressed data: the (empty) output is of no use to anyone.
    run_.unz_fails_exist = true;
    if (file_to_file()) discard_output(nullptr);
  } else if (file_to_file()) {
    if (!commit_output()) return;
    if (decoded == Decoded::TrailingIgnored) {
      // The ignored bytes may be a later stream with a damaged header, so
      // the input may hold data that is nowhere else.
      std::fprintf(stderr, "%s: %s: input file kept, since the ignored bytes may hold data.\n",
                   prog_name(), run_.in_name);
    } else {
      settle_input(opened, nullptr, "decompressed");
    }
  }

  // These do not depend on -q: the status alone would not say which file.
  if (magic_ok) {
    if (opt_.verbosity >= 1) std::fprintf(stderr, "done\n");
  } else {
    set_exit(2);
    if (opt_.verbosity >= 1)
      std::fprintf(stderr, "not a vqpak file.\n");
    else
      std::fprintf(stderr, "%s: %s is not a vqpak file.\n", prog_name(), run_.in_name);
  }
}

// Testing reads only: it creates, removes and changes nothing, so none of
// the file-kind, link or output checks apply.
void FileOperation::test(const char *name) {
  set_delete_output_on_failure(false);
  if (name == nullptr && named_input()) panic("testf: bad modes\n");
  copy_file_name(run_.out_name, "(none)");
  copy_file_name(run_.in_name, named_input() ? name : "(stdin)");

  if (named_input() && !input_readable("input")) return;
  if (named_input() && !input_not_directory()) return;

  std::FILE *in = nullptr;
  switch (opt_.src) {
    case SrcMode::StdinToStdout:
      if (isatty(fileno(stdin))) {
        refuse_terminal(true);
        return;
      }
      in = stdin;
      break;
    case SrcMode::FileToStdout:
    case SrcMode::FileToFile:
      if (!open_named_input(in)) return;
      break;
  }

  verbose_name_column();

  unwatch_output();
  const bool all_ok = test_stream(opt_, run_, in);

  if (all_ok && opt_.verbosity >= 1) std::fprintf(stderr, "ok\n");
  if (!all_ok) run_.test_fails_exist = true;
}

// Listing reads only, as testing does, and refuses what testing refuses.
void FileOperation::list(const char *name, Listing &listing) {
  set_delete_output_on_failure(false);
  copy_file_name(run_.out_name, "(none)");
  copy_file_name(run_.in_name, name != nullptr ? name : "(stdin)");

  std::FILE *in = nullptr;
  if (name == nullptr) {
    if (isatty(fileno(stdin))) {
      refuse_terminal(true);
      return;
    }
    in = stdin;
  } else {
    if (!input_readable("input")) return;
    if (!input_not_directory()) return;
    if (!open_named_input(in)) return;
  }
  unwatch_output();
  if (!listing.list(run_, in)) run_.test_fails_exist = true;
}

}  // namespace

void compress_file(const Options &opt, RunState &run, const char *name) {
  FileOperation(opt, run).compress(name);
}
void uncompress_file(const Options &opt, RunState &run, const char *name) {
  FileOperation(opt, run).uncompress(name);
}
void test_file(const Options &opt, RunState &run, const char *name) {
  FileOperation(opt, run).test(name);
}
void list_file(const Options &opt, RunState &run, const char *name, Listing &listing) {
  FileOperation(opt, run).list(name, listing);
}

}  // namespace vqpak_cli
