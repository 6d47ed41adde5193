/* no_threads.c -- preloaded (LD_PRELOAD) into a program under test, it
 * makes every thread creation fail as it does when a process has reached
 * its thread limit (EAGAIN), so a test can show what a threaded stream
 * does when it gets no worker at all. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  (void)thread;
  (void)attr;
  (void)start;
  (void)arg;
  return EAGAIN;
}
