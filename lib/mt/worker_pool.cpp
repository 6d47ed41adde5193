// worker_pool.cpp -- the worker threads' loop, task hand-off and shutdown
// (see worker_pool.h for the locking rules).
#include "mt/worker_pool.h"

#include <sched.h>

#include <new>
#include <system_error>

namespace vq_mt {

bool WorkerPool::start_thread() noexcept {
  const int index = started_;
  if (setup_ != nullptr && !setup_(setup_context_, index)) return false;
  // std::thread reports a failed start by throwing; nothing may leave the
  // library that way, so it becomes a plain result here.
  try {
    new (&threads_[index]) std::thread([this, index] { worker_main(index); });
  } catch (...) {
    return false;
  }
  // Idle from its start: the task it was started for is then known to be
  // taken, and the next submit starts no second thread for it.
  idle_++;
  started_++;
  return true;
}

bool WorkerPool::submit(PoolTask *task) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  task->done = false;
  task->next = nullptr;
  if (tail_ != nullptr)
    tail_->next = task;
  else
    head_ = task;
  tail_ = task;
  queued_++;
  if (queued_ > idle_ && started_ < max_threads_ && !start_thread() && started_ == 0) {
    // Nobody would ever run it: take it back.
    head_ = tail_ = nullptr;
    queued_ = 0;
    return false;
  }
  lock.unlock();
  work_ready_.notify_one();
  return true;
}

bool WorkerPool::is_done(const PoolTask *task) {
  std::lock_guard<std::mutex> lock(mutex_);
  return task->done;
}

void WorkerPool::wait(const PoolTask *task) {
  std::unique_lock<std::mutex> lock(mutex_);
  task_done_.wait(lock, [task] { return task->done; });
}

unsigned long long WorkerPool::finished_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void WorkerPool::wait_any(const PoolTask *task, unsigned long long seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  task_done_.wait(lock, [this, task, seen] { return task->done || finished_ != seen; });
}

void WorkerPool::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && started_ == 0) return;
    stopping_ = true;
    head_ = tail_ = nullptr;
    queued_ = 0;
  }
  work_ready_.notify_all();
  // No thread is started once stopping_ is set, so started_ is stable.
  for (int i = 0; i < started_; i++) {
    threads_[i].join();
    threads_[i].~thread();
  }
  started_ = 0;
}

void WorkerPool::reopen() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  idle_ = 0;
}

void WorkerPool::worker_main(int index) {
  std::unique_lock<std::mutex> lock(mutex_);
  // (counted idle by submit when it started this thread)
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || head_ != nullptr; });
    idle_--;
    if (stopping_) return;
    PoolTask *task = head_;
    head_ = task->next;
    if (head_ == nullptr) tail_ = nullptr;
    queued_--;
    task->worker = index;
    lock.unlock();
    task->run(task);
    lock.lock();
    if (task->finish != nullptr) task->finish(task);
    idle_++;
    task->done = true;
    finished_++;
    // One owner waits, but it may wait for any task: wake it every time.
    task_done_.notify_all();
  }
}

int available_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

int resolve_threads(int n, int most) noexcept {
  if (n == 0) n = available_cores();
  return n < most ? n : most;
}

} // namespace vq_mt
