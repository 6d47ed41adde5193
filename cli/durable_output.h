// durable_output.h -- how a file-to-file output comes into being without
// ever showing a partial file under its final name.
//
// The output is written under a temporary name in the final name's
// directory (so the last step can be a rename, which is atomic), created
// exclusively and private to the owner.  Once the last byte is written it
// gets its input's owner, permissions and times and is forced to disk; only
// then is it renamed to its final name, without replacing anything there
// unless forced, and the directory is forced to disk so that the rename
// survives a power loss.  Only after that may the input go.  A crash at any
// point leaves either the input with at most a stray temporary file, or the
// complete output.
#ifndef VQPAK_CLI_DURABLE_OUTPUT_H
#define VQPAK_CLI_DURABLE_OUTPUT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

#include "names.h"

namespace vqpak_cli {

// Bytes the program's outputs buffer per write system call.  Decoded
// output leaves the library in 5000-byte pieces (so that a damaged file's
// verified bytes are all written before the error is reported); unbuffered,
// a 200 MB file took 43,000 write calls on the thread that also keeps the
// decoding workers fed.
constexpr std::size_t kOutputBufferBytes = std::size_t(1) << 18;

// The same in low-memory mode (-s), whose users count every page: its
// decoding is slower, so the extra write calls cost little there.
constexpr std::size_t kLowMemoryOutputBufferBytes = std::size_t(1) << 15;

// The same on one thread (-T1): no workers wait on the calling thread, so
// a write call per 64 kB (3,300 for 214 MB) costs nothing measurable, and
// the buffer's pages, all touched, are 192 kB fewer than the default's.
constexpr std::size_t kOneThreadOutputBufferBytes = std::size_t(1) << 16;

// Sets the buffer size of every output from now on, at most
// kOutputBufferBytes (the default).
void set_output_buffer_size(std::size_t bytes);

// Gives f a buffer of that size, unless f is a terminal, where output
// should show as it comes.  Must come before anything is written to f.
void buffer_output(std::FILE *f);

// Creates the temporary output for `final_name`: ".BASE.XXXXXX" beside it,
// BASE being the final name's last component (cut to keep the temporary
// name within the file system's limit on a component).  Its name goes into
// `temp_name`.  None on failure, with errno set.
std::FILE *create_temporary_output(const char *final_name, TempNameBuffer &temp_name);

// The input's status, for its output; a failure is an I/O error.
void save_input_meta(const char *name, struct stat &meta);

// The complete, flushed output gets the input's owner and group (where
// allowed), permissions and times (to the nanosecond), and is forced to disk.
// Failures other than the owner's are I/O errors.
void seal_output(int fd, const struct stat &meta);

// Moves `from` to `to` without ever replacing an existing `to`: 0, or -1
// with errno (EEXIST when `to` exists).  Async-signal-safe.
int rename_no_replace(const char *from, const char *to);

// Forces the directory entry of `name` to disk: 0, or an errno value.
int sync_directory_of(const char *name);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_DURABLE_OUTPUT_H
