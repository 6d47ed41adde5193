// Worker pool: every queued task runs exactly once and its results are
// visible to the owner once it is done; threads start only as tasks need
// them; stop drops what has not started and joins the rest.  And the
// thread count that a request of 0 means, the same in both directions.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "mt/parallel_decode.h"
#include "mt/worker_pool.h"

#include <sched.h>

namespace {

struct CountTask : vq_mt::PoolTask {
  std::atomic<int> *runs = nullptr;
  long long result = 0; // written by the worker, read after done
  int input = 0;
};

void count_task(vq_mt::PoolTask *t) {
  auto *c = static_cast<CountTask *>(t);
  long long v = 0;
  for (int i = 0; i <= c->input; i++) v += i;
  c->result = v;
  c->runs->fetch_add(1);
}

TEST(WorkerPool, EveryTaskRunsOnceAndIsSeenDone) {
  for (int threads : {1, 3, 16}) {
    alignas(std::thread) unsigned char storage[sizeof(std::thread) * 16];
    vq_mt::WorkerPool pool(reinterpret_cast<std::thread *>(storage), threads);
    std::atomic<int> runs{0};
    std::vector<CountTask> tasks(200);
    for (size_t i = 0; i < tasks.size(); i++) {
      tasks[i].run = count_task;
      tasks[i].runs = &runs;
      tasks[i].input = static_cast<int>(i) * 1000;
      ASSERT_TRUE(pool.submit(&tasks[i]));
    }
    // Waited for out of order: each wait sees that task's own result.
    for (size_t i = tasks.size(); i-- > 0;) {
      pool.wait(&tasks[i]);
      EXPECT_TRUE(pool.is_done(&tasks[i]));
      const long long n = tasks[i].input;
      EXPECT_EQ(tasks[i].result, n * (n + 1) / 2);
    }
    EXPECT_EQ(runs.load(), 200);
    EXPECT_LE(pool.threads_started(), threads);
    pool.stop();
    EXPECT_EQ(pool.threads_started(), 0);
  }
}

TEST(WorkerPool, ThreadsStartOnlyForWaitingTasks) {
  alignas(std::thread) unsigned char storage[sizeof(std::thread) * 8];
  vq_mt::WorkerPool pool(reinterpret_cast<std::thread *>(storage), 8);
  std::atomic<int> runs{0};
  CountTask t;
  t.run = count_task;
  t.runs = &runs;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(pool.submit(&t));
    pool.wait(&t);
  }
  // One task at a time: the one thread was free each time.
  EXPECT_EQ(pool.threads_started(), 1);
  EXPECT_EQ(runs.load(), 5);
}

// A task that runs until the test opens its gate.
struct GateTask : vq_mt::PoolTask {
  std::atomic<bool> *open = nullptr;
};

void gate_task(vq_mt::PoolTask *t) {
  auto *g = static_cast<GateTask *>(t);
  while (!g->open->load()) std::this_thread::yield();
}

// The owner waits for whichever block finishes, not only the one at the
// front: wait_any must return once another task has finished since the
// owner looked, while the front task still runs, also when that task
// finished before the call; and at once when the front task is done.
TEST(WorkerPool, WaitAnyReturnsWhenAnotherTaskFinishes) {
  alignas(std::thread) unsigned char storage[sizeof(std::thread) * 2];
  vq_mt::WorkerPool pool(reinterpret_cast<std::thread *>(storage), 2);
  std::atomic<bool> open{false};
  GateTask slow;
  slow.run = gate_task;
  slow.open = &open;
  std::atomic<int> runs{0};
  CountTask quick;
  quick.run = count_task;
  quick.runs = &runs;
  ASSERT_TRUE(pool.submit(&slow));
  const unsigned long long seen = pool.finished_count();
  ASSERT_TRUE(pool.submit(&quick));
  pool.wait_any(&slow, seen);
  EXPECT_TRUE(pool.is_done(&quick));
  EXPECT_FALSE(pool.is_done(&slow));
  EXPECT_EQ(pool.finished_count(), seen + 1);
  open.store(true);
  pool.wait(&slow);
  // Nothing left to finish, but the front task is done: no wait.
  pool.wait_any(&slow, pool.finished_count());
  EXPECT_EQ(runs.load(), 1);
}

TEST(WorkerPool, StopDropsQueuedTasksAndRefusesNewOnes) {
  alignas(std::thread) unsigned char storage[sizeof(std::thread)];
  vq_mt::WorkerPool pool(reinterpret_cast<std::thread *>(storage), 1);
  std::atomic<int> runs{0};
  std::vector<CountTask> tasks(50);
  for (auto &t : tasks) {
    t.run = count_task;
    t.runs = &runs;
    t.input = 200000;
    ASSERT_TRUE(pool.submit(&t));
  }
  pool.stop();
  EXPECT_LE(runs.load(), 50);
  EXPECT_FALSE(pool.submit(&tasks[0]));
  pool.stop(); // a second stop is harmless
}

// Each of the tasks running at once is told a different worker, within the
// pool's thread count: an owner keeps per-worker state by that index (the
// threaded decoder's parsers), so two tasks must never share one.
struct IndexTask : vq_mt::PoolTask {
  std::atomic<bool> *open = nullptr;
  std::atomic<int> *running = nullptr;
  int seen = -1; // the worker it was given, read after done
};

void index_task(vq_mt::PoolTask *t) {
  auto *x = static_cast<IndexTask *>(t);
  x->seen = x->worker;
  x->running->fetch_add(1);
  while (!x->open->load()) std::this_thread::yield();
}

TEST(WorkerPool, TasksRunningAtOnceHaveDistinctWorkers) {
  constexpr int kThreads = 4;
  alignas(std::thread) unsigned char storage[sizeof(std::thread) * kThreads];
  vq_mt::WorkerPool pool(reinterpret_cast<std::thread *>(storage), kThreads);
  std::atomic<bool> open{false};
  std::atomic<int> running{0};
  std::vector<IndexTask> tasks(kThreads);
  for (auto &t : tasks) {
    t.run = index_task;
    t.open = &open;
    t.running = &running;
    ASSERT_TRUE(pool.submit(&t));
  }
  // Every task holds its thread until the gate opens: all four run at once.
  while (running.load() < kThreads) std::this_thread::yield();
  open.store(true);
  std::vector<bool> used(kThreads, false);
  for (auto &t : tasks) {
    pool.wait(&t);
    ASSERT_GE(t.seen, 0);
    ASSERT_LT(t.seen, kThreads);
    EXPECT_FALSE(used[t.seen]) << "worker " << t.seen << " given to two tasks at once";
    used[t.seen] = true;
  }
}

// Per-worker state made by the owner's setup, right before each thread
// starts: every task finds its worker's state made, and a setup that fails
// leaves the pool with the threads it has (the tasks still all run), or,
// with none, refuses the task.
struct WorkerState {
  bool made[4] = {};
  int setups = 0;
  int refuse_from = 4; // setup fails for this index and above
};

bool make_worker_state(void *context, int index) {
  auto *w = static_cast<WorkerState *>(context);
  w->setups++;
  if (index >= w->refuse_from) return false;
  w->made[index] = true;
  return true;
}

struct StateTask : vq_mt::PoolTask {
  WorkerState *state = nullptr;
  std::atomic<bool> *open = nullptr;
  bool found = false; // read after done
};

void state_task(vq_mt::PoolTask *t) {
  auto *x = static_cast<StateTask *>(t);
  x->found = x->state->made[x->worker];
  while (!x->open->load()) std::this_thread::yield();
}

TEST(WorkerPool, SetupMakesEachWorkersStateBeforeItStarts) {
  for (int refuse_from : {4, 1, 0}) {
    SCOPED_TRACE(testing::Message() << "setup fails from index " << refuse_from);
    alignas(std::thread) unsigned char storage[sizeof(std::thread) * 4];
    vq_mt::WorkerPool pool(reinterpret_cast<std::thread *>(storage), 4);
    WorkerState state;
    state.refuse_from = refuse_from;
    pool.set_thread_setup(make_worker_state, &state);
    std::atomic<bool> open{false};
    std::vector<StateTask> tasks(4);
    for (size_t i = 0; i < tasks.size(); i++) {
      tasks[i].run = state_task;
      tasks[i].state = &state;
      tasks[i].open = &open;
      const bool queued = pool.submit(&tasks[i]);
      ASSERT_EQ(queued, refuse_from > 0);
    }
    open.store(true);
    if (refuse_from == 0) {
      EXPECT_EQ(pool.threads_started(), 0);
      continue;
    }
    for (auto &t : tasks) {
      pool.wait(&t);
      EXPECT_TRUE(t.found) << "worker " << t.worker << " ran before its setup";
    }
    EXPECT_EQ(pool.threads_started(), refuse_from);
    pool.stop();
  }
}

// An owner that shares its mutex with the pool sees a task's finish step
// done whenever it sees the task done, and may keep plain fields that the
// finish step writes under that mutex (ThreadSanitizer checks the lock).
struct Owner {
  std::mutex mu;
  int ended = 0; // under mu
};

struct FinishTask : vq_mt::PoolTask {
  Owner *owner = nullptr;
  std::atomic<int> *runs = nullptr;
  int order = -1; // under owner->mu: the ended count its finish saw
};

void count_task_body(vq_mt::PoolTask *t) { static_cast<FinishTask *>(t)->runs->fetch_add(1); }

void finish_task(vq_mt::PoolTask *t) {
  auto *f = static_cast<FinishTask *>(t);
  f->order = f->owner->ended++;
}

TEST(WorkerPool, FinishRunsUnderTheSharedMutexBeforeDone) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Owner owner;
    alignas(std::thread) unsigned char storage[sizeof(std::thread) * 3];
    vq_mt::WorkerPool pool(reinterpret_cast<std::thread *>(storage), threads, owner.mu);
    std::atomic<int> runs{0};
    std::vector<FinishTask> tasks(64);
    for (auto &t : tasks) {
      t.run = count_task_body;
      t.finish = finish_task;
      t.owner = &owner;
      t.runs = &runs;
    }
    for (auto &t : tasks) ASSERT_TRUE(pool.submit(&t));
    std::vector<bool> orders(tasks.size(), false);
    for (auto &t : tasks) {
      pool.wait(&t);
      std::lock_guard<std::mutex> lk(owner.mu);
      ASSERT_GE(t.order, 0) << "done before its finish step ran";
      EXPECT_FALSE(orders[t.order]);
      orders[t.order] = true;
    }
    std::lock_guard<std::mutex> lk(owner.mu);
    EXPECT_EQ(owner.ended, 64);
  }
}

// The threaded decoder stops its workers at a joined stream of another
// level and goes on with the same pool.
TEST(WorkerPool, ReopenedPoolStartsThreadsAnew) {
  alignas(std::thread) unsigned char storage[sizeof(std::thread) * 2];
  vq_mt::WorkerPool pool(reinterpret_cast<std::thread *>(storage), 2);
  std::atomic<int> runs{0};
  CountTask t;
  t.run = count_task;
  t.runs = &runs;
  ASSERT_TRUE(pool.submit(&t));
  pool.wait(&t);
  pool.stop();
  EXPECT_EQ(pool.threads_started(), 0);
  EXPECT_FALSE(pool.submit(&t));
  pool.reopen();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(pool.submit(&t));
    pool.wait(&t);
  }
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(pool.threads_started(), 1);
}

// Restores the calling thread's CPU mask when the test ends, however it
// ends, so that later tests in the program see every core again.
class PinnedToTwoCores {
 public:
  PinnedToTwoCores() {
    ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0 && CPU_COUNT(&saved_) >= 2;
    if (!ok_) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; cpu++)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        n++;
      }
    ok_ = sched_setaffinity(0, sizeof(two), &two) == 0;
  }
  ~PinnedToTwoCores() {
    if (ok_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(ThreadCount, ExplicitRequestsStandUpToEachDirectionsMost) {
  struct Case {
    int n, most, want;
  };
  for (const Case c : {Case{1, 256, 1}, Case{5, 256, 5}, Case{256, 256, 256}, Case{300, 256, 256},
                       Case{64, 64, 64}, Case{65, 64, 64}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " most " << c.most);
    EXPECT_EQ(vq_mt::resolve_threads(c.n, c.most), c.want);
  }
  EXPECT_EQ(vq_mt::resolve_thread_count(7), 7);
  EXPECT_EQ(vq_mt::resolve_thread_count(1000), vq_mt::kMaxDecodeThreads);
}

// A request of 0 is the cores this process may run on -- its CPU mask, not
// the machine's core count, so that a program pinned by taskset starts no
// more threads than it has cores -- and the decoder's count is the
// compressor's.
TEST(ThreadCount, ZeroMeansTheCoresOfTheMaskInBothDirections) {
  PinnedToTwoCores pin;
  ASSERT_TRUE(pin.ok()) << "needs a CPU mask of two cores or more that may be narrowed";
  EXPECT_EQ(vq_mt::available_cores(), 2);
  EXPECT_EQ(vq_mt::resolve_threads(0, 256), 2);
  EXPECT_EQ(vq_mt::resolve_thread_count(0), 2);
}

} // namespace
