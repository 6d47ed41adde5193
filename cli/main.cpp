// main.cpp -- the vqpak program: compress, decompress and test files with
// libvqpak.
//
// main gathers the words (environment, then command line), counts the file
// names, settles the options, installs the catchers and hands each file
// name to the per-file operation of the chosen mode.  The program is
// single-threaded; where each concern lives:
//   options.cpp      flags, environment words, invocation names, help texts
//   file_ops.cpp     the per-file operations and their refusals
//   recurse.cpp      the directory walk of -r
//   stream_loops.cpp the compress, decompress and test loops
//   list.cpp         the lines of -l; list_walk.cpp the block walk behind them
//   progress.cpp     the progress line of -v on a terminal
//   failure.cpp      the exit status, the give-up paths, their cleanup
//   signals.cpp      the interrupt and fault catchers
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "durable_output.h"
#include "failure.h"
#include "file_ops.h"
#include "options.h"
#include "recurse.h"
#include "run_state.h"
#include "signals.h"

namespace vqpak_cli {
namespace {

void run_operation(const Options &opt, RunState &run, const char *name) {
  switch (opt.op) {
    case OpMode::Compress: compress_file(opt, run, name); break;
    case OpMode::Decompress: uncompress_file(opt, run, name); break;
    case OpMode::Test: test_file(opt, run, name); break;
    case OpMode::List: break;  // see list_inputs
  }
}

// One name from the command line: under -r a directory stands for the
// files under it; anything else, a link to a directory included, is
// worked on as itself.
void for_named_input(const Options &opt, const char *name,
                     const std::function<void(const char *)> &each) {
  if (descends_into(opt, name))
    walk_tree(opt, name, each);
  else
    each(name);
}

// -l lists its names in order, a "-" before any "--" standing for
// standard input; with neither, standard input alone.
void list_inputs(const Options &opt, RunState &run, const std::vector<std::string> &words) {
  Listing listing(opt);
  bool any = false;
  WordScan scan;
  for (const std::string &w : words) {
    const bool stdin_word = scan.decode && !scan.value_next && w == "-";
    if (!is_file_name_word(w, scan) && !stdin_word) continue;
    any = true;
    note_file_processed();
    if (stdin_word) {
      list_file(opt, run, nullptr, listing);
      continue;
    }
    for_named_input(opt, w.c_str(),
                    [&](const char *name) { list_file(opt, run, name, listing); });
  }
  if (!any) list_file(opt, run, nullptr, listing);
  listing.finish();
}

int run_program(int argc, char *argv[]) {
  // The message texts speak of these sizes; they are properties of the build.
  if (sizeof(std::int32_t) != 4 || sizeof(std::int16_t) != 2 || sizeof(char) != 1)
    config_error();

  install_fault_catchers();
  ignore_file_size_signal();

  // Static: the catchers print these names for the life of the process.
  static RunState run;
  // A process may be started with no argument vector at all.
  copy_file_name(run.prog_name_really,
                 (argc > 0 && argv[0] != nullptr) ? argv[0] : "vqpak");
  run.prog_name = run.prog_name_really;
  if (const char *slash = std::strrchr(run.prog_name_really, '/'))
    run.prog_name = slash + 1;
  watch_names(run.prog_name, run.in_name, run.out_name, run.temp_name);

  const std::vector<std::string> words = gather_words(argc, argv);

  int num_file_names = 0;
  {
    WordScan scan;
    for (const std::string &w : words) {
      if (!is_file_name_word(w, scan)) continue;
      num_file_names++;
      const int len = static_cast<int>(w.size());
      if (len > run.longest_file_name) run.longest_file_name = len;
    }
  }
  watch_file_count(num_file_names);

  const Options opt = parse_options(words, num_file_names, run.prog_name);
  watch_modes(opt);
  // Before anything is written to standard output: nothing is until the
  // files are done.  Low memory and one thread ask for smaller buffers.
  set_output_buffer_size(opt.small              ? kLowMemoryOutputBufferBytes
                         : opt.threads == 1     ? kOneThreadOutputBufferBytes
                                                : kOutputBufferBytes);
  buffer_output(stdout);
  if (opt.src == SrcMode::FileToFile) install_interrupt_catchers();

  if (opt.op == OpMode::List) {
    list_inputs(opt, run, words);
  } else if (opt.src == SrcMode::StdinToStdout) {
    run_operation(opt, run, nullptr);
  } else {
    WordScan scan;
    for (const std::string &w : words) {
      if (!is_file_name_word(w, scan)) continue;
      // Counted as the user counts them: a directory is one name, however
      // many files -r finds under it.
      note_file_processed();
      for_named_input(opt, w.c_str(),
                      [&](const char *name) { run_operation(opt, run, name); });
    }
  }

  if (opt.op == OpMode::Decompress && run.unz_fails_exist) {
    set_exit(2);
    std::exit(exit_value());
  }
  if ((opt.op == OpMode::Test || opt.op == OpMode::List) && run.test_fails_exist) {
    if (opt.noisy)
      std::fprintf(stderr,
                   "\nYou can use the `vqpakrecover' program to attempt to "
                   "recover\ndata from undamaged sections of corrupted "
                   "files.\n\n");
    set_exit(2);
    std::exit(exit_value());
  }
  return exit_value();
}

}  // namespace
}  // namespace vqpak_cli

int main(int argc, char *argv[]) {
  // The word list is the only thing allocated; running out of memory there
  // is reported like any other allocation failure.
  try {
    return vqpak_cli::run_program(argc, argv);
  } catch (const std::bad_alloc &) {
    vqpak_cli::out_of_memory();
  }
}
