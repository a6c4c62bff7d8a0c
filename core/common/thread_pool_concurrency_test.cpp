#include "core/common/thread_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/common/event.h"
#include "core/common/string.h"
#include "core/common/thread_id.h"
#include "standin/spindle/spindle.h"

namespace {

using Common::ThreadAccessor;

struct Job {
  Event open{true, false};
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
  std::unique_ptr<ThreadAccessor> t =
      Common::ThreadPool::CreateThread(Job::Run, &job, ThreadAccessor::BelowNormal);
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
    error.AddPosixError(COMMON_LINE_TAG, 5);
    unsigned int size = 0;
    std::unique_ptr<char[]> flat(error.Serialize(size));
    ThreadPoolSetThreadError(flat.get(), size);
    return 0;
  };
  std::unique_ptr<ThreadAccessor> t =
      Common::ThreadPool::CreateThread(body, nullptr, ThreadAccessor::Normal);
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
  first.open.Set();
  second.open.Set();
  for (auto& t : busy) t->Wait();
  busy.clear();
  ThreadPoolSetThreadLimit(64);
}

TEST(ThreadPool, HolderWaitsForThePoolThread) {
  Job job;
  job.open.Set();
  { Common::ThreadHolder holder(Common::ThreadPool::CreateThread(Job::Run, &job, ThreadAccessor::Normal)); }
  EXPECT_NE(job.thread, 0u);
}

}  // namespace
