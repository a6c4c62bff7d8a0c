#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file/testing/test_support.h"
#include "core/file/unix/posix_dir.h"

namespace {

using namespace std::chrono_literals;

// Records each report with the reported folder's path; can re-arm the watch from inside.
class RecordingSink : public i_dir::notification {
 public:
  explicit RecordingSink(bool resume) : resume_(resume) {}

  void Notify(i_dir* changed) override {
    std::string path = FileTest::Narrow(changed->FullPath());
    if (resume_) changed->ResumeNotification();
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({path, std::chrono::steady_clock::now()});
    cond_.notify_all();
  }

  // Waits until `count` reports arrived or the time is up; returns how many there are.
  size_t WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
    return reports_.size();
  }

  std::chrono::steady_clock::time_point At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.at(i).at;
  }
  std::string PathOf(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.at(i).path;
  }

 private:
  struct Report {
    std::string path;
    std::chrono::steady_clock::time_point at;
  };
  bool resume_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Report> reports_;
};

struct SinkRef {
  explicit SinkRef(bool resume) : sink(new RecordingSink(resume)) {}
  ~SinkRef() { sink->Release(); }
  RecordingSink* sink;
};

// The first poll of a watch happens at once; give it time to record its baseline, also on a
// loaded machine.
void LetTheFirstPollPass() { std::this_thread::sleep_for(1000ms); }

// Waits for a report that is due within the polling period, with room for a poller stalled by a
// loaded machine.
constexpr auto kReportDue = 5000ms;

TEST(PosixNotification, ChangeIsReportedOnceWithinThePollingPeriodUntilResumed) {
  FileTest::TempFolder tmp;
  posix_dir dir(tmp.Path());
  SinkRef ref(false);
  dir.EnableNotification(ref.sink);
  ASSERT_TRUE(dir.GetError().IsSuccess());
  LetTheFirstPollPass();
  EXPECT_EQ(ref.sink->WaitFor(1, 0ms), 0u) << "the first poll only sets the baseline";

  auto changed = std::chrono::steady_clock::now();
  std::ofstream(tmp / "new-file") << "x";
  ASSERT_EQ(ref.sink->WaitFor(1, kReportDue), 1u);
  EXPECT_LE(ref.sink->At(0) - changed, 2500ms);  // the 1 s period, and room for a stalled poller
  EXPECT_EQ(ref.sink->PathOf(0), tmp.Path() + "/");

  std::ofstream(tmp / "second-file") << "y";
  EXPECT_EQ(ref.sink->WaitFor(2, 1300ms), 1u) << "suspended until resumed";

  dir.ResumeNotification();
  ASSERT_EQ(ref.sink->WaitFor(2, kReportDue), 2u) << "the resumed watch sees the change";
  dir.EnableNotification(nullptr);
  EXPECT_TRUE(dir.GetError().IsSuccess());
}

TEST(PosixNotification, RemovalAndLaterCreationOfTheWatchedFolderAreReported) {
  FileTest::TempFolder tmp;
  std::string watched = tmp / "watched";
  posix_dir dir(watched);  // does not exist yet
  SinkRef ref(true);
  dir.EnableNotification(ref.sink);
  LetTheFirstPollPass();
  EXPECT_EQ(ref.sink->WaitFor(1, 0ms), 0u);

  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  ASSERT_EQ(ref.sink->WaitFor(1, kReportDue), 1u) << "creation";
  ASSERT_EQ(::rmdir(watched.c_str()), 0);
  ASSERT_EQ(ref.sink->WaitFor(2, kReportDue), 2u) << "removal";
  dir.EnableNotification(nullptr);
}

TEST(PosixNotification, SeveralWatchesAndDisablingWithoutAWatch) {
  FileTest::TempFolder a, b;
  posix_dir none(a.Path());
  none.EnableNotification(nullptr);
  EXPECT_TRUE(none.GetError().IsSuccess());

  SinkRef ref_a(true), ref_b(true);
  {
    posix_dir dir_a(a.Path()), dir_b(b.Path());
    dir_a.EnableNotification(ref_a.sink);
    dir_b.EnableNotification(ref_b.sink);
    // A watch joining a ring that is already polled waits its turn for its first poll.
    std::this_thread::sleep_for(1300ms);
    // Under load that first poll can come later still, and a change made before it only sets
    // the baseline: keep changing the folder until a report comes.
    size_t reports = 0;
    for (int i = 0; i < 10 && reports == 0; ++i) {
      std::ofstream(b / ("f" + std::to_string(i))) << "x";
      reports = ref_b.sink->WaitFor(1, 2500ms);
    }
    ASSERT_EQ(reports, 1u);
    EXPECT_EQ(ref_a.sink->WaitFor(1, 0ms), 0u) << "only the changed folder reports";
    // Both directories go out of scope with their watches enabled: their destructors end them.
  }
  std::ofstream(a / "f") << "x";
  EXPECT_EQ(ref_a.sink->WaitFor(1, 1300ms), 0u) << "no report after the watch ended";
}

TEST(PosixNotification, ReplacingTheSinkMovesTheReports) {
  FileTest::TempFolder tmp;
  posix_dir dir(tmp.Path());
  SinkRef first(false), second(false);
  dir.EnableNotification(first.sink);
  LetTheFirstPollPass();
  dir.EnableNotification(second.sink);
  std::ofstream(tmp / "f") << "x";
  ASSERT_EQ(second.sink->WaitFor(1, kReportDue), 1u);
  EXPECT_EQ(first.sink->WaitFor(1, 0ms), 0u);
  dir.EnableNotification(nullptr);
}

}  // namespace
