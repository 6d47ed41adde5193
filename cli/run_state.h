// run_state.h -- what the program knows while it works through the files:
// the current names, the saved status of the current input, the width of
// the verbose name column and the failures that decide the final status.
//
// One record, owned by main and passed by reference; the exit status and
// the catchers' view of the run are kept in failure.cpp instead.
#ifndef VQPAK_CLI_RUN_STATE_H
#define VQPAK_CLI_RUN_STATE_H

#include <sys/stat.h>

#include "names.h"

namespace vqpak_cli {

struct RunState {
  RunState() = default;
  RunState(const RunState &) = delete;
  RunState &operator=(const RunState &) = delete;

  NameBuffer in_name = "(none)";
  NameBuffer out_name = "(none)";
  // Where a file-to-file output is written until it is complete.
  TempNameBuffer temp_name = "";
  NameBuffer prog_name_really = "vqpak";
  // The invocation name after its last '/': the prefix of every message.
  const char *prog_name = prog_name_really;

  // Status of the current input, taken before its streams are opened and
  // given to its output (file-to-file mode only).
  struct stat input_meta {};

  int longest_file_name = 7;  // strlen("(stdin)")
  bool test_fails_exist = false;
  bool unz_fails_exist = false;
};

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_RUN_STATE_H
