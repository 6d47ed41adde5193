// worker_pool.h -- a small pool of worker threads that run queued tasks in
// the order they were queued, and lets the owning thread wait for any one of
// them to finish.
//
// The pool is built for the library's block pipelines: the owner hands out
// whole blocks as tasks, keeps them in its own order, and waits only for the
// one it needs next.  So a task is an intrusive record (no allocation per
// task, and the owner keeps the task's results beside it) and "done" is per
// task rather than a global barrier.
//
// Threads: started on demand by submit (never more than the maximum, never
// more than the tasks that are waiting for one), so a short stream with a
// large thread count starts only the threads it uses.  The thread records
// live in storage the owner supplies, which lets a stream take that memory
// through its own allocator.
//
// Synchronisation: one mutex guards the queue, the thread counts and every
// task's `done` flag.  A worker writes a task's results before it takes the
// lock to set `done`; the owner reads `done` under the same lock before it
// reads the results, so the results are published by the lock hand-off.
// Nothing else is shared.  An owner with shared state of its own, that
// must change as a task ends (the threaded decoder's slot phases), gives
// the pool its mutex, and the task a `finish` step that the worker runs
// under it: the task's end and the owner's record of it are then one step
// under one lock.
//
// Who may touch a field.  The records that workers touch (this pool's, the
// coder's slots, the threaded decoder's slots and state) tag each field,
// or each group of fields, with one of these:
//   [caller]  the owning (calling) thread only;
//   [job]     whoever runs the record's job: a worker from the hand-off
//             that queues the job until the one that reports it done, the
//             calling thread before and after;
//   [fixed]   written only while no worker can read it (before the hand-off
//             that publishes it: a thread's start, or the job's queueing),
//             and then read-only until the workers are joined or the job is
//             done;
//   [mu]      read and written only with the record's mutex held;
//   [atomic]  a std::atomic; its comment says what an ordering relies on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vq_mt {

// One unit of work.  The owner fills `run` and keeps the record alive (and
// unmoved) from submit until the task is done or the pool has stopped.
struct PoolTask {
  void (*run)(PoolTask *task) = nullptr; // [fixed]
  // [fixed] optional: run by the worker as the task ends, with the pool's
  // mutex held, just before the task is marked done (so it must not call
  // the pool)
  void (*finish)(PoolTask *task) = nullptr;
  PoolTask *next = nullptr; // [mu] queue link, the pool's while queued
  bool done = false;        // [mu]
  // [job] which of the pool's threads runs the task, 0 to max_threads - 1
  // (set before run): for an owner whose workers keep state of their own
  int worker = -1;
};

class WorkerPool {
 public:
  // storage: room for max_threads thread records, owned by the caller and
  // kept until the pool is destroyed.
  WorkerPool(std::thread *storage, int max_threads) noexcept
      : threads_(storage), max_threads_(max_threads), mutex_(own_mutex_) {}
  // As above, with the owner's mutex in place of one of the pool's own.
  // The owner must not hold it when it calls the pool.
  WorkerPool(std::thread *storage, int max_threads, std::mutex &shared) noexcept
      : threads_(storage), max_threads_(max_threads), mutex_(shared) {}

  // For an owner whose workers keep state of their own (see
  // PoolTask::worker): submit calls setup(context, i) on the owner's
  // thread, with the mutex held, right before it starts thread i, and
  // starts it only if that returns true.  So the state is made exactly when
  // a thread needs it, through the owner's allocator.
  void set_thread_setup(bool (*setup)(void *context, int index), void *context) {
    setup_ = setup;
    setup_context_ = context;
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  // Queues a task and starts a thread for it if none is free.  False when
  // no thread could be started (the task is then taken back out of the
  // queue unless a running thread will take it).
  bool submit(PoolTask *task) noexcept;

  // True once task has run to its end.
  bool is_done(const PoolTask *task);

  // Blocks until task has run to its end.
  void wait(const PoolTask *task);

  // How many tasks have run to their end so far.
  unsigned long long finished_count();

  // Blocks until task has run to its end or the finished count is no
  // longer `seen`: for an owner that can use any finished task but must not
  // wait past the one it needs most.  Taking `seen` before it looks at its
  // tasks, the owner cannot miss a task that finishes in between.
  void wait_any(const PoolTask *task, unsigned long long seen);

  // Tasks still queued are dropped, running ones finish, every thread is
  // joined.  The pool accepts no work afterwards, until reopened.
  void stop() noexcept;

  // After stop: the pool accepts work again, starting threads anew.
  void reopen() noexcept;

  int threads_started() const { return started_; }

 private:
  void worker_main(int index);
  // Starts thread started_ (mutex_ held); false when it could not be.
  bool start_thread() noexcept;

  std::thread *threads_; // [caller]
  int max_threads_;      // [caller]
  bool (*setup_)(void *, int) = nullptr; // [caller]
  void *setup_context_ = nullptr;        // [caller]
  // [caller] threads_[0..started_) are running; written by submit under
  // mutex_ and by stop once every thread is joined, read by the owner
  int started_ = 0;
  int idle_ = 0;    // [mu] threads waiting for a task
  int queued_ = 0;  // [mu]
  unsigned long long finished_ = 0; // [mu] tasks run to their end
  PoolTask *head_ = nullptr; // [mu]
  PoolTask *tail_ = nullptr; // [mu]
  bool stopping_ = false;    // [mu]
  std::mutex own_mutex_;     // unused when the owner's is shared
  std::mutex &mutex_;
  std::condition_variable work_ready_; // a task was queued, or stop
  std::condition_variable task_done_;  // some task finished
};

// The number of cores this process may run on: its CPU affinity mask where
// the system reports one, else the hardware's thread count; at least 1.
int available_cores() noexcept;

// The thread count for a request of n: n itself, or for 0 the cores this
// process may run on; at most `most`.  Both stream directions resolve their
// requests here, so that 0 means the same count on either side.
int resolve_threads(int n, int most) noexcept;

} // namespace vq_mt
