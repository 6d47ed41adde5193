// failure.cpp -- the exit status, the give-up paths and their shared
// cleanup.
//
// The cleanup runs either from the main flow or from a signal catcher that
// may have interrupted stdio or the allocator.  From a catcher it uses only
// async-signal-safe calls: messages through Msg's write(2) path, stat,
// close, unlink and _exit.  From the main flow it closes the output stream
// properly and exits through exit(), flushing stdio.
#include "failure.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "durable_output.h"

namespace vqpak_cli {
namespace {

constexpr const char *kBugAddress = "bugs@vqpak.example";

// The program's one record of writable global state.  It exists because the
// signal catchers have no other way to learn what to clean up; every scalar
// is a volatile sig_atomic_t so that a catcher never reads half a value, and
// the names are fixed buffers (see names.h), never reallocated.  The FILE is
// used only from the main flow: a catcher closes the descriptor instead.
struct CatcherState {
  // The modes, for which fault text to write and whether an output file
  // can exist at all; the values before watch_modes are the defaults.
  volatile std::sig_atomic_t op_mode = static_cast<int>(OpMode::Compress);
  volatile std::sig_atomic_t src_mode = static_cast<int>(SrcMode::StdinToStdout);
  // -q, which the cleanup's messages obey.
  volatile std::sig_atomic_t noisy = 1;
  // A temporary output exists and must go if the run gives up now.
  volatile std::sig_atomic_t delete_output = 0;
  // The highest status so far: a catcher must exit with it too.
  volatile std::sig_atomic_t exit_value = 0;
  // For the count of files not processed.
  volatile std::sig_atomic_t num_file_names = 0;
  volatile std::sig_atomic_t num_files_processed = 0;
  // The output's descriptor, which a catcher closes instead of the FILE.
  volatile std::sig_atomic_t output_fd = -1;
  // Set once to RunState's buffers; written only by the main flow.
  const char *volatile prog_name = "vqpak";
  const char *volatile in_name = "(none)";
  const char *volatile out_name = "(none)";
  const char *volatile temp_name = "";
  // Main flow only.
  std::FILE *output = nullptr;
};
CatcherState g_state;

void block_interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool writing_an_output_file() {
  return g_state.src_mode == static_cast<int>(SrcMode::FileToFile) &&
         g_state.op_mode != static_cast<int>(OpMode::Test) &&
         g_state.delete_output != 0;
}

// Removes the unfinished output, but only while the input still exists: if
// someone has removed the input meanwhile, the partial output may be all
// that is left of the data, and it is moved to the output's name (never
// over another file) so that the warning names where it is.
void remove_unfinished_output(Ctx ctx) {
  const char *pn = g_state.prog_name;
  const char *out = g_state.out_name;
  const char *temp = g_state.temp_name;
  struct stat st;
  if (stat(g_state.in_name, &st) == 0) {
    if (g_state.noisy)
      say(ctx, {pn, ": Deleting output file ", out, ", if it exists.\n"});
    int rc;
    if (ctx == Ctx::Main) {
      if (g_state.output != nullptr) {
        std::FILE *f = g_state.output;
        unwatch_output();
        std::fclose(f);
      }
      rc = std::remove(temp);
    } else {
      const int fd = g_state.output_fd;
      if (fd >= 0) ::close(fd);
      rc = ::unlink(temp);
    }
    if (rc != 0)
      say(ctx, {pn, ": WARNING: deletion of output file (apparently) failed.\n"});
  } else {
    const char *kept = rename_no_replace(temp, out) == 0 ? out : temp;
    // Written whatever -q says: the user must learn of a possibly partial file.
    say(ctx, {pn, ": WARNING: deletion of output file suppressed\n"});
    say(ctx, {pn, ":    since input file no longer exists.  Output file\n"});
    say(ctx, {pn, ":    `", kept, "' may be incomplete.\n"});
    say(ctx, {pn, ":    I suggest doing an integrity test (vqpak -tv) of it.\n"});
  }
}

}  // namespace

void set_exit(int v) {
  if (v > g_state.exit_value) g_state.exit_value = v;
}
int exit_value() { return g_state.exit_value; }

void watch_names(const char *prog, const char *in, const char *out, const char *temp) {
  g_state.prog_name = prog;
  g_state.in_name = in;
  g_state.out_name = out;
  g_state.temp_name = temp;
}

void watch_modes(const Options &opt) {
  g_state.op_mode = static_cast<int>(opt.op);
  g_state.src_mode = static_cast<int>(opt.src);
  g_state.noisy = opt.noisy ? 1 : 0;
}

void watch_file_count(int n) { g_state.num_file_names = n; }
void note_file_processed() { g_state.num_files_processed = g_state.num_files_processed + 1; }

// The FILE and its descriptor are kept in step: the main flow closes the
// FILE, a catcher only the descriptor.
void watch_output(std::FILE *f) {
  g_state.output_fd = -1;
  g_state.output = f;
  if (f != nullptr) g_state.output_fd = fileno(f);
}
void unwatch_output() {
  g_state.output_fd = -1;
  g_state.output = nullptr;
}
void set_delete_output_on_failure(bool on) { g_state.delete_output = on ? 1 : 0; }

const char *prog_name() { return g_state.prog_name; }
bool noisy() { return g_state.noisy != 0; }
bool compressing() { return g_state.op_mode == static_cast<int>(OpMode::Compress); }

void cadvise(Ctx ctx) {
  if (g_state.noisy)
    say(ctx, {"\nIt is possible that the compressed file(s) have become "
              "corrupted.\n"
              "You can use the -tvv option to test integrity of such "
              "files.\n\n"
              "You can use the `vqpakrecover' program to attempt to recover\n"
              "data from undamaged sections of corrupted files.\n\n"});
}

void show_file_names(Ctx ctx) {
  if (g_state.noisy)
    say(ctx, {"\tInput file = ", g_state.in_name, ", output file = ",
              g_state.out_name, "\n"});
}

void clean_up(Ctx ctx) {
  // From the main flow, a late Control-C must not start a second cleanup
  // in the middle of this one.
  if (ctx == Ctx::Main) block_interrupt_signals();

  if (writing_an_output_file()) remove_unfinished_output(ctx);

  // The file that failed counts as processed.
  const int named = g_state.num_file_names;
  const int done = g_state.num_files_processed;
  if (g_state.noisy && named > 0 && done < named) {
    const char *pn = g_state.prog_name;
    say(ctx, {pn, ": WARNING: some files have not been processed:\n", pn, ":    ",
              named, " specified on command line, ", named - done,
              " not processed yet.\n\n"});
  }
}

[[noreturn]] void clean_up_and_fail(int ec, Ctx ctx) {
  clean_up(ctx);
  set_exit(ec);
  if (ctx == Ctx::Main) std::exit(g_state.exit_value);
  ::_exit(g_state.exit_value);
}

[[noreturn]] void panic(const char *s) {
  say(Ctx::Main, {"\n", g_state.prog_name,
                  ": PANIC -- internal consistency error:\n\t", s,
                  "\n\tThis is a BUG.  Please report it to me at:\n\t",
                  kBugAddress, "\n"});
  show_file_names(Ctx::Main);
  clean_up_and_fail(3, Ctx::Main);
}

[[noreturn]] void crc_error() {
  std::fprintf(stderr, "\n%s: Data integrity error when decompressing.\n",
               g_state.prog_name);
  show_file_names(Ctx::Main);
  cadvise(Ctx::Main);
  clean_up_and_fail(2, Ctx::Main);
}

[[noreturn]] void compressed_stream_eof() {
  if (g_state.noisy) {
    const int saved_errno = errno;
    std::fprintf(stderr,
                 "\n%s: Compressed file ends unexpectedly;\n\t"
                 "perhaps it is corrupted?  *Possible* reason follows.\n",
                 g_state.prog_name);
    // Input that simply ends has no system error to report; a line saying
    // "Success" would only mislead.
    if (saved_errno != 0) {
      errno = saved_errno;
      std::perror(g_state.prog_name);
    }
    show_file_names(Ctx::Main);
    cadvise(Ctx::Main);
  }
  clean_up_and_fail(2, Ctx::Main);
}

[[noreturn]] void io_error() {
  const int saved_errno = errno;
  std::fprintf(stderr,
               "\n%s: I/O or other error, bailing out.  "
               "Possible reason follows.\n",
               g_state.prog_name);
  errno = saved_errno;
  std::perror(g_state.prog_name);
  show_file_names(Ctx::Main);
  clean_up_and_fail(1, Ctx::Main);
}

[[noreturn]] void out_of_memory() {
  std::fprintf(stderr, "\n%s: couldn't allocate enough memory\n", g_state.prog_name);
  show_file_names(Ctx::Main);
  clean_up_and_fail(1, Ctx::Main);
}

[[noreturn]] void config_error() {
  std::fprintf(stderr,
               "vqpak: I'm not configured correctly for this platform!\n"
               "\tI require Int32, Int16 and Char to have sizes\n"
               "\tof 4, 2 and 1 bytes to run properly, and they don't.\n"
               "\tProbably you can fix this by defining them correctly,\n"
               "\tand recompiling.  Bye!\n");
  set_exit(3);
  std::exit(g_state.exit_value);
}

const char *bug_address() { return kBugAddress; }

}  // namespace vqpak_cli
