/* stop_after_first_read.c -- preloaded (LD_PRELOAD) into a program under
 * test, it stops the process with SIGSTOP right after the first fread that
 * returns data.
 *
 * The tests of an input that changes while it is being read need the
 * change to fall between two reads.  Timing cannot promise that; this can:
 * the test waits until the process is stopped, changes the file, and lets
 * it go on with SIGCONT.  Only the first such call stops; every other call
 * passes straight through to the next fread in the search order (the C
 * library's, or a sanitizer's interceptor in front of it).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef size_t (*fread_fn)(void *, size_t, size_t, FILE *);

size_t fread(void *ptr, size_t size, size_t n, FILE *stream) {
  static fread_fn next;
  static int stopped;
  if (next == NULL) {
    /* dlsym returns an object pointer; copying its bytes is the portable
     * way to turn it into a function pointer. */
    void *sym = dlsym(RTLD_NEXT, "fread");
    memcpy(&next, &sym, sizeof next);
    if (next == NULL) _exit(125);
  }
  const size_t got = next(ptr, size, n, stream);
  if (got > 0 && !stopped) {
    stopped = 1;
    kill(getpid(), SIGSTOP);
  }
  return got;
}
