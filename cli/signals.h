// signals.h -- the signal catchers: interrupts while an output file is being
// written, and memory-access faults.
#ifndef VQPAK_CLI_SIGNALS_H
#define VQPAK_CLI_SIGNALS_H

namespace vqpak_cli {

// SIGSEGV and SIGBUS, on a stack of their own; installed first thing.
void install_fault_catchers();

// SIGINT, SIGTERM and SIGHUP; installed only in file-to-file mode, where an
// unfinished output file would otherwise be left behind.
void install_interrupt_catchers();

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_SIGNALS_H
