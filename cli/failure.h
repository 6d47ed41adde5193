// failure.h -- the exit status and every way the program gives up.
//
// Each give-up function writes its diagnosis, optionally names the files
// involved and advises the user, then runs one cleanup shared with the
// signal catchers: remove an unfinished output while that is safe, warn
// about files not reached, and end with the highest status seen.
//
// The cleanup may run inside a signal catcher, so what it needs to know
// (modes, counters, the output being written, the names) is kept here in a
// record the main flow updates through the functions below, rather than in
// the Options and RunState records the rest of the program passes around.
#ifndef VQPAK_CLI_FAILURE_H
#define VQPAK_CLI_FAILURE_H

#include <cstdio>

#include "message.h"
#include "options.h"

namespace vqpak_cli {

// The exit status only ever rises.
void set_exit(int v);
int exit_value();

// What the cleanup and the catchers must know about the run.  The name
// pointers refer to buffers that live as long as the process.  Messages
// name the output by `out_name`; until it is complete, a file-to-file
// output exists only as `temp_name`, and that is the file the cleanup
// removes.
void watch_names(const char *prog_name, const char *in_name, const char *out_name,
                 const char *temp_name);
void watch_modes(const Options &opt);
void watch_file_count(int num_file_names);
void note_file_processed();

// The output stream being written (the cleanup closes it before removing
// the file), and whether an unfinished (temporary) output file exists that
// the cleanup must remove if the run gives up now.
void watch_output(std::FILE *f);
void unwatch_output();
void set_delete_output_on_failure(bool on);

// Read by messages outside the give-up paths and by the catchers.
const char *prog_name();
bool noisy();
bool compressing();
const char *bug_address();

void cadvise(Ctx ctx);
void show_file_names(Ctx ctx);

// The shared cleanup alone, for a catcher that ends the process its own way.
void clean_up(Ctx ctx);
[[noreturn]] void clean_up_and_fail(int ec, Ctx ctx);
[[noreturn]] void panic(const char *s);
[[noreturn]] void io_error();
[[noreturn]] void crc_error();
[[noreturn]] void compressed_stream_eof();
[[noreturn]] void out_of_memory();
[[noreturn]] void config_error();

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_FAILURE_H
