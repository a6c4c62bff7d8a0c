// Change notification by polling: one thread per process stats each watched folder in turn and
// reports a new modification time, a disappearance or a reappearance.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/file/file_errors.h"
#include "core/file/unix/posix_dir.h"

struct PosixWatchRecord {
  std::string path;                     // the watched folder; a folder's path never changes
  i_dir::notification* sink = nullptr;  // one reference held
  int64_t seconds = 0;
  int64_t nanoseconds = -1;  // -1: never seen; -2: the folder could not be read
  bool queued = false;
  int count = 1;  // the enabling directory, plus one per running callback
  PosixWatchRecord* prev = nullptr;
  PosixWatchRecord* next = nullptr;
};

struct PosixNotificationAccess {
  static void Share(posix_dir& dir, PosixWatchRecord* record) {
    ++record->count;
    dir.m_watch = record;
  }
};

namespace {

std::mutex NotificationMutex;
std::condition_variable NotificationCond;
std::thread* NotificationThread = nullptr;
bool StopNotificationThread = false;
PosixWatchRecord* CurrentNotification = nullptr;  // next record to poll; null when none queued
int NotificationCount = 0;                        // queued records

// Puts the record into the ring just before the current one, so it is polled after the records
// already waiting. Under the mutex.
void Queue(PosixWatchRecord* record) {
  if (record->queued) return;
  record->queued = true;
  ++NotificationCount;
  if (CurrentNotification == nullptr) {
    record->prev = record->next = record;
    CurrentNotification = record;
    NotificationCond.notify_all();
    return;
  }
  PosixWatchRecord* before = CurrentNotification->prev;
  record->prev = before;
  record->next = CurrentNotification;
  before->next = record;
  CurrentNotification->prev = record;
}

void Dequeue(PosixWatchRecord* record) {
  if (!record->queued) return;
  record->queued = false;
  --NotificationCount;
  if (record->next == record) {
    CurrentNotification = nullptr;
  } else {
    record->prev->next = record->next;
    record->next->prev = record->prev;
    if (CurrentNotification == record) CurrentNotification = record->next;
  }
  record->prev = record->next = nullptr;
}

void NotificationThreadProc() {
  std::unique_lock<std::mutex> lock(NotificationMutex);
  while (!StopNotificationThread) {
    if (CurrentNotification == nullptr) {
      NotificationCond.wait(lock);
      continue;
    }
    PosixWatchRecord* record = CurrentNotification;
    CurrentNotification = record->next;

    struct stat st {};
    int64_t seconds = 0, nanoseconds = -2;
    if (::stat(record->path.c_str(), &st) == 0) {
      seconds = st.st_mtim.tv_sec;
      nanoseconds = st.st_mtim.tv_nsec;
    }
    if (seconds != record->seconds || nanoseconds != record->nanoseconds) {
      const bool first = record->nanoseconds == -1;
      record->seconds = seconds;
      record->nanoseconds = nanoseconds;
      if (!first) {
        // Suspended until the sink resumes it; the temporary directory shares the record.
        Dequeue(record);
        posix_dir* changed = new (std::nothrow) posix_dir(record->path);
        i_dir::notification* sink = record->sink;
        if (changed != nullptr && sink != nullptr) {
          PosixNotificationAccess::Share(*changed, record);
          sink->AddRef();
          lock.unlock();
          sink->Notify(changed);
          sink->Release();
          delete changed;
          lock.lock();
        } else {
          delete changed;
        }
        if (StopNotificationThread || CurrentNotification == nullptr) continue;
      }
    }
    int64_t step = NotificationCount > 0 ? 1000 / NotificationCount : 1000;
    if (step < 100) step = 100;
    // Any signal starts the round again: a new watch is polled at once.
    NotificationCond.wait_for(lock, std::chrono::milliseconds(step));
  }
}

// Stops the thread at process exit, after which no callback runs.
struct NotificationThreadHolder {
  ~NotificationThreadHolder() {
    std::thread* thread = nullptr;
    {
      std::lock_guard<std::mutex> lock(NotificationMutex);
      if (NotificationThread != nullptr) {
        StopNotificationThread = true;
        thread = NotificationThread;
        NotificationThread = nullptr;
        NotificationCond.notify_all();
      }
    }
    if (thread != nullptr) {
      thread->join();
      delete thread;
    }
  }
} holder;

}  // namespace

void posix_dir::EnableNotification(i_dir::notification* sink) {
  std::unique_lock<std::mutex> lock(NotificationMutex);
  if (sink != nullptr) {
    if (m_watch != nullptr) {
      if (m_watch->sink != nullptr) m_watch->sink->Release();
      m_watch->sink = nullptr;
    } else {
      if (NotificationThread == nullptr) {
        if (StopNotificationThread) {
          // The process is ending; no watch can start any more.
          m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
          return;
        }
        try {
          NotificationThread = new std::thread(NotificationThreadProc);
        } catch (const std::exception&) {
          NotificationThread = nullptr;
          m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOpen);
          return;
        }
      }
      m_watch = new (std::nothrow) PosixWatchRecord();
      if (m_watch == nullptr) {
        m_error = FileErrors::Make(COMMON_LINE_TAG, FileErrors::kOutOfMemory);
        return;
      }
      m_watch->path = m_path;
    }
    sink->AddRef();
    m_watch->sink = sink;
    Queue(m_watch);
  } else if (m_watch != nullptr) {
    PosixWatchRecord* record = m_watch;
    m_watch = nullptr;
    if (--record->count == 0) {
      Dequeue(record);
      if (record->sink != nullptr) record->sink->Release();
      delete record;
    }
  }
  m_error = Common::Error();
}

void posix_dir::ResumeNotification() {
  std::lock_guard<std::mutex> lock(NotificationMutex);
  if (m_watch != nullptr) Queue(m_watch);
}
