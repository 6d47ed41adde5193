// options.h -- what the user asked for: the operation, where data come from
// and go to, and the flags, gathered from the VQPAK and VQPA environment
// variables and the command line.
//
// The record is filled once, before the first file is touched, and only read
// afterwards; every other part of the program gets it as a const reference.
#ifndef VQPAK_CLI_OPTIONS_H
#define VQPAK_CLI_OPTIONS_H

#include <string>
#include <vector>

namespace vqpak_cli {

// The numbers are kept because the signal catchers see the modes as plain
// integers (see failure.h).
enum class OpMode : int { Compress = 1, Decompress = 2, Test = 3, List = 4 };
enum class SrcMode : int { StdinToStdout = 1, FileToStdout = 2, FileToFile = 3 };

struct Options {
  OpMode op = OpMode::Compress;
  SrcMode src = SrcMode::StdinToStdout;
  int verbosity = 0;  // number of -v flags, at most 4
  int block_size_100k = 9;
  int work_factor = 30;
  bool small = false;        // small-memory decoding; caps the block size when compressing
  bool keep_inputs = false;  // -k
  bool force = false;        // -f
  bool noisy = true;         // false after -q
  int threads = 0;           // -T: compression threads; 0 is every available core
  bool extreme = false;      // -e: the smallest output, for more time
  bool licence_only = false; // -V, -L: the licence text is all the user wants
  bool recursive = false;    // -r: a named directory stands for the files under it
};

// Where a scan of the words stands: before or after "--", and whether the
// next word is the count of a -T that ended its word.
struct WordScan {
  bool decode = true;
  bool value_next = false;
};

// The words in order: VQPAK's, VQPA's, then the command line's after argv[0].
std::vector<std::string> gather_words(int argc, char *argv[]);

// Tells whether the word is a file name, advancing the scan: "--" is never
// one itself and makes every later word one; nor is the word after a -T
// that ends its word (the thread count).
bool is_file_name_word(const std::string &word, WordScan &scan);

// The modes chosen by the invocation name and the flags, checked and
// adjusted.  Ends the process itself for -h, -V and -L (the text on
// standard output, nothing else read or written; status 0, or 1 when the
// text could not be written), a bad flag or thread count, and -c with -t.
Options parse_options(const std::vector<std::string> &words, int num_file_names,
                      const char *prog_name);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_OPTIONS_H
