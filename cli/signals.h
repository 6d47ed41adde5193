// signals.h -- the signal catchers: interrupts while an output file is being
// written, and memory-access faults.
#ifndef VQPAK_CLI_SIGNALS_H
#define VQPAK_CLI_SIGNALS_H

#include <signal.h>

namespace vqpak_cli {

// SIGSEGV and SIGBUS, on a stack of their own; installed first thing.
void install_fault_catchers();

// SIGINT, SIGTERM and SIGHUP; installed only in file-to-file mode, where an
// unfinished output file would otherwise be left behind.  After the cleanup
// the process ends by the same signal, as if it had not been caught.
void install_interrupt_catchers();

// A file larger than RLIMIT_FSIZE would raise SIGXFSZ and kill the program
// mid-write, leaving a partial output and no message.  Ignored, it makes the
// write fail with EFBIG instead, and the ordinary write-error path reports
// it and cleans up.
void ignore_file_size_signal();

// Holds the signals whose catchers clean up (the interrupts, and SIGSEGV
// and SIGBUS as sent by another process) back for its lifetime, so that a
// step on a file and the cleanup's record of it change together: the
// catcher sees either both done or neither.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld &) = delete;
  InterruptsHeld &operator=(const InterruptsHeld &) = delete;

 private:
  sigset_t saved_;
};

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_SIGNALS_H
