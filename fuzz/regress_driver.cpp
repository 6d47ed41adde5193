// regress_driver -- replays stored inputs through one fuzz target's entry
// point, without the fuzzing engine, so the findings of past runs are
// checked by every build and compiler, sanitizers or none.
//
//   fuzz_regress_NAME PATH...
//
// Each PATH is a file or a folder (read recursively, in name order).  Every
// input runs in a child process of its own: a target reports a failed check
// by aborting, and a child per input lets the run name every failing input,
// not just the first, and starts each from the fresh process state the
// finding was made in.  Exits non-zero if any input failed or none was
// found (an empty folder would otherwise pass unnoticed).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional in a target, as with the engine.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

void collect(const fs::path& p, std::vector<fs::path>* out) {
  if (!fs::is_directory(p)) {
    out->push_back(p);
    return;
  }
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) found.push_back(e.path());
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
}

// Runs one input in a child; true when it returned normally.
bool replay(const fs::path& p, int argc, char** argv) {
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  // A copy of exactly the input's size, as the engine hands it over, so
  // that a read one past the end traps under the address sanitizer.
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return false;
  }
  if (pid == 0) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    uint8_t* data = static_cast<uint8_t*>(std::malloc(bytes.size() + (bytes.empty() ? 1 : 0)));
    std::memcpy(data, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(data, bytes.size());
    std::free(data);
    // exit, not _exit: the leak checker and the targets' own end-of-process
    // checks run at exit.
    std::exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("waitpid");
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status))
    std::fprintf(stderr, "FAILED %s (signal %d)\n", p.c_str(), WTERMSIG(status));
  else
    std::fprintf(stderr, "FAILED %s (exit %d)\n", p.c_str(), WEXITSTATUS(status));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; i++) {
    std::error_code ec;
    if (!fs::exists(argv[i], ec)) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
    collect(argv[i], &inputs);
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  size_t failed = 0;
  for (const fs::path& p : inputs)
    if (!replay(p, argc, argv)) failed++;
  std::printf("%zu inputs replayed, %zu failed\n", inputs.size(), failed);
  return failed == 0 ? 0 : 1;
}
