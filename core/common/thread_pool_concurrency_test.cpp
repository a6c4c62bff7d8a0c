/*
 * Runs jobs on the pool library's threads and checks what comes back through the accessor:
 * results, errors, the thread limit and the holder's wait. Each gated job blocks on an event that
 * the test controls, so it can be examined while it is known to be unfinished. The thread limit is
 * shared by the tests, so the one that lowers it also raises it again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/event.h"
#include "core/common/string.h"
#include "core/common/thread_id.h"
#include "core/common/thread_pool.h"
#include "standin/spindle/spindle.h"

namespace {

using Common::ThreadAccessor;

struct Job {
  Event open{true, false};
  // Written by the job without a lock; the test reads it only after Wait has seen the thread end.
  uint64_t thread = 0;
  static unsigned Run(void* arg) {
    auto* j = static_cast<Job*>(arg);
    j->thread = Common::GetCurrentThreadId();
    j->open.Wait();
    return 42;
  }
};

TEST(ThreadPool, RunsOnAPoolThreadAndAnswersThroughTheAccessor) {
  Job job;
  std::unique_ptr<ThreadAccessor> t = Common::ThreadPool::CreateThread(Job::Run, &job, ThreadAccessor::BelowNormal);
  EXPECT_FALSE(t->Wait(10));
  EXPECT_EQ(t->GetExitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(t->GetPriority(), ThreadAccessor::BelowNormal);
  job.open.Set();
  t->Wait();
  EXPECT_TRUE(t->Wait(0));
  EXPECT_EQ(t->GetExitCode(), 42u);
  EXPECT_EQ(t->GetId(), job.thread);
  EXPECT_NE(t->GetId(), Common::GetCurrentThreadId());
}

TEST(ThreadPool, AnErrorOfThePoolThreadIsThrownDecoded) {
  auto body = [](void*) -> unsigned {
    Common::Error error(COMMON_LINE_TAG, 0x00120034u, "the pool thread failed");
    // Adds the cause that the test finds again through Cause, so the whole chain must survive
    // being serialized and rebuilt.
    error.AddPosixError(COMMON_LINE_TAG, 5);
    unsigned int size = 0;
    std::unique_ptr<char[]> flat(error.Serialize(size));
    return ThreadPoolSetThreadError(flat.get(), size) != 0 ? 0 : 1;  // 1: not a pool thread
  };
  std::unique_ptr<ThreadAccessor> t = Common::ThreadPool::CreateThread(body, nullptr, ThreadAccessor::Normal);
  try {
    t->Wait();
    FAIL() << "no error thrown";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x00120034u);
    EXPECT_EQ(Common::ToStdString(e.Text()), "the pool thread failed");
    EXPECT_EQ(e.Cause().Code(), Common::kPlatformErrorCode);
  }
  EXPECT_EQ(t->GetExitCode(), 0u);  // read once: the next call answers normally
}

TEST(ThreadPool, AFullPoolMakesCreateThreadThrow) {
  ThreadPoolSetThreadLimit(2);
  Job job, first, second;
  // The third job's gate is opened in advance: if the pool did accept it, it would run to its end
  // instead of blocking.
  job.open.Set();
  std::vector<std::unique_ptr<ThreadAccessor>> busy;
  busy.push_back(Common::ThreadPool::CreateThread(Job::Run, &first, ThreadAccessor::Normal));
  busy.push_back(Common::ThreadPool::CreateThread(Job::Run, &second, ThreadAccessor::Normal));
  bool thrown = false;
  try {
    Common::ThreadPool::CreateThread(Job::Run, &job, ThreadAccessor::Normal);
  } catch (const Common::Error& e) {
    thrown = true;
    EXPECT_EQ(e.Code(), 7u);
  }
  EXPECT_TRUE(thrown);
  // Both gates must open before the waits below, which would otherwise never return.
  first.open.Set();
  second.open.Set();
  for (auto& t : busy) t->Wait();
  busy.clear();
  ThreadPoolSetThreadLimit(64);
}

// The job has started and waits at its gate, which opens only later: releasing the holder must
// wait for it (unless told not to).
struct Gated {
  Event entered{true, false};
  Event open{true, false};
  std::atomic<bool> finished{false};
  static unsigned Run(void* arg) {
    auto* g = static_cast<Gated*>(arg);
    g->entered.Set();
    g->open.Wait();
    g->finished = true;
    return 0;
  }
};

TEST(ThreadPool, HolderWaitsForThePoolThread) {
  Gated job;
  // Set only once the holder's scope has ended. The opener looks at it 50 ms after the job
  // started, when a holder that did not wait would already have let go.
  std::atomic<bool> released{false};
  std::thread opener([&] {
    job.entered.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.load()) << "the holder let go while the job still ran";
    job.open.Set();
  });
  { Common::ThreadHolder holder(Common::ThreadPool::CreateThread(Gated::Run, &job, ThreadAccessor::Normal)); }
  released = true;
  EXPECT_TRUE(job.finished.load());
  opener.join();

  static Gated unwaited;  // outlives the job, which may end after the test
  {
    Common::ThreadHolder holder(Common::ThreadPool::CreateThread(Gated::Run, &unwaited, ThreadAccessor::Normal), false);
    // Makes sure the job is running and held at its gate when the holder goes, so finished can
    // only be false in the check that follows.
    unwaited.entered.Wait();
  }
  EXPECT_FALSE(unwaited.finished.load()) << "told not to wait";
  unwaited.open.Set();
  // Its events must outlive the job's last use of them.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!unwaited.finished && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(unwaited.finished.load());
}

}  // namespace
