// signals.cpp -- the signal catchers and their installation.
//
// Both catchers run the shared cleanup of failure.cpp, in its
// async-signal-safe form: they may have interrupted anything.  The fault
// catcher then exits with its status; the interrupt catcher ends the
// process by the signal it caught.  Each catcher
// blocks the interrupt signals while it runs, so two cleanups never
// interleave.
#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstddef>

#include "failure.h"
#include "message.h"

namespace vqpak_cli {
namespace {

// After the cleanup the process ends by the signal that stopped it, not by
// exit(): a shell running a loop, or make, sees "killed by SIGINT" and stops
// too, as it would for any other program.  With the default action back
// and the signal raised while still blocked (the catcher runs with all
// three held), unblocking it delivers it at once; every call here is
// async-signal-safe.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // Not reached unless the signal could not be delivered; the status then
  // still says the run failed.
  ::_exit(1);
}

extern "C" void interrupt_catcher(int sig) {
  say(Ctx::Signal,
      {"\n", prog_name(), ": Control-C or similar caught, quitting.\n"});
  clean_up(Ctx::Signal);
  end_by_signal(sig);
}

constexpr const char *kFaultCompressing[] = {
    "",
    "%P: Caught a SIGSEGV or SIGBUS whilst compressing.",
    "",
    "   Possible causes are (most likely first):",
    "   (1) This computer has unreliable memory or cache hardware",
    "       (a surprisingly common problem; try a different machine.)",
    "   (2) A bug in the compiler used to create this executable",
    "       (unlikely, if you didn't compile vqpak yourself.)",
    "   (3) A real bug in vqpak -- I hope this should never be the case.",
    "   The user's manual, Section 4.3, has more info on (1) and (2).",
    "   ",
    "   If you suspect this is a bug in vqpak, or are unsure about (1)",
    "   or (2), please report the problem to %A.",
    "   Section 4.3 of the user's manual describes the info a useful",
    "   bug report should have.  If the manual is available on your",
    "   system, please try and read it before mailing me.  If you don't",
    "   have the manual or can't be bothered to read it, mail me anyway.",
    "",
};

constexpr const char *kFaultDecompressing[] = {
    "",
    "%P: Caught a SIGSEGV or SIGBUS whilst decompressing.",
    "",
    "   Possible causes are (most likely first):",
    "   (1) The compressed data is corrupted, and vqpak's usual checks",
    "       failed to detect this.  Try vqpak -tvv my_file.vqx.",
    "   (2) This computer has unreliable memory or cache hardware",
    "       (a surprisingly common problem; try a different machine.)",
    "   (3) A bug in the compiler used to create this executable",
    "       (unlikely, if you didn't compile vqpak yourself.)",
    "   (4) A real bug in vqpak -- I hope this should never be the case.",
    "   The user's manual, Section 4.3, has more info on (2) and (3).",
    "   ",
    "   If you suspect this is a bug in vqpak, or are unsure about (2)",
    "   or (3), please report the problem to %A.",
    "   Section 4.3 of the user's manual describes the info a useful",
    "   bug report should have.  If the manual is available on your",
    "   system, please try and read it before mailing me.  If you don't",
    "   have the manual or can't be bothered to read it, mail me anyway.",
    "",
};

// Writes the lines of a fault text; "%P" stands for the program name and
// "%A" for the bug-report address (the only two fields these texts have).
template <std::size_t N>
void say_lines(Ctx ctx, const char *const (&lines)[N]) {
  Msg m(ctx);
  for (const char *line : lines) {
    for (const char *p = line; *p != '\0'; p++) {
      if (p[0] == '%' && p[1] == 'P') {
        m.add(prog_name());
        p++;
      } else if (p[0] == '%' && p[1] == 'A') {
        m.add(bug_address());
        p++;
      } else {
        m.put(*p);
      }
    }
    m.add("\n");
  }
}

extern "C" void fault_catcher(int) {
  const bool comp = compressing();
  if (comp)
    say_lines(Ctx::Signal, kFaultCompressing);
  else
    say_lines(Ctx::Signal, kFaultDecompressing);
  show_file_names(Ctx::Signal);
  if (!comp) cadvise(Ctx::Signal);
  clean_up_and_fail(comp ? 3 : 2, Ctx::Signal);
}

// A stack overflow raises SIGSEGV with no stack left to run the catcher on;
// a stack of its own lets the catcher still clean up.  Static storage,
// because the kernel keeps using it for the life of the process.
alignas(16) char g_fault_stack[64 * 1024];

void add_interrupt_signals(sigset_t &set) {
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
}

}  // namespace

void install_fault_catchers() {
  stack_t ss{};
  ss.ss_sp = g_fault_stack;
  ss.ss_size = sizeof g_fault_stack;
  ss.ss_flags = 0;
  const bool have_alt_stack = sigaltstack(&ss, nullptr) == 0;

  struct sigaction sa{};
  sa.sa_handler = fault_catcher;
  sigemptyset(&sa.sa_mask);
  add_interrupt_signals(sa.sa_mask);
  sa.sa_flags = have_alt_stack ? SA_ONSTACK : 0;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

void ignore_file_size_signal() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGXFSZ, &sa, nullptr);
}

InterruptsHeld::InterruptsHeld() {
  sigset_t set;
  sigemptyset(&set);
  add_interrupt_signals(set);
  // The fault catcher cleans up too, and SIGSEGV or SIGBUS may also come
  // from kill(): held here, such a signal waits until the step and its
  // record agree, as an interrupt does.  A real fault inside these few
  // library calls would now end the process without the catcher, which
  // leaves what any crash leaves (at most the temporary file).
  sigaddset(&set, SIGSEGV);
  sigaddset(&set, SIGBUS);
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

InterruptsHeld::~InterruptsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void install_interrupt_catchers() {
  struct sigaction sa{};
  sa.sa_handler = interrupt_catcher;
  // Each of the three blocks the others while the catcher runs.
  sigemptyset(&sa.sa_mask);
  add_interrupt_signals(sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace vqpak_cli
