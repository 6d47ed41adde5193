// runstat.cpp -- runs one command with stdin and stdout redirected to files
// and prints its wall time and peak resident memory: "SECONDS MAXRSS_KIB".
//
// bench/compare measures every compressor through this small launcher
// rather than from Python: the kernel counts the memory a child had before
// exec in its peak, so a child forked from a big interpreter would report
// the interpreter's size.  Forked from this program, the floor is about
// 1 MiB.
//
// An OUTPUT that is a regular file is removed before the clock starts: the
// command then writes a new file, as a user's would.  Truncating the last
// run's output instead (O_TRUNC) frees its page cache inside the timed
// part: for a 214 MB output that was 50 ms, a fifth of a fast run.
//
// Usage: runstat INPUT OUTPUT COMMAND [ARG...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: runstat INPUT OUTPUT COMMAND [ARG...]\n");
    return 2;
  }
  struct stat st {};
  if (stat(argv[2], &st) == 0 && S_ISREG(st.st_mode) && unlink(argv[2]) != 0) {
    std::perror("runstat: unlink");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("runstat: fork");
    return 2;
  }
  if (pid == 0) {
    int in = open(argv[1], O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    close(in);
    close(out);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) < 0) {
    std::perror("runstat: wait4");
    return 2;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %ld\n", secs, ru.ru_maxrss);
  if (!WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}
