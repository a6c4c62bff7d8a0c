/*
 * Adapts the pool library's calls on a thread handle to the ThreadAccessor interface. CreateThread
 * starts the function and wraps the handle in an accessor, which closes it on destruction. The
 * accessor's waits and queries pass an error size to the pool; if it comes back non-zero,
 * ThrowHeldError fetches the record and throws it in place of the result.
 */
#include "core/common/thread_pool.h"

#include "core/common/error.h"
#include "standin/spindle/spindle.h"

namespace Common {
namespace {

class ThreadAccessorImpl final : public ThreadAccessor {
 public:
  explicit ThreadAccessorImpl(ThreadPoolThreadHandle handle) : handle_(handle) {}
  ~ThreadAccessorImpl() override { ThreadPoolCloseThread(handle_); }
  // The destructor closes the handle, so a copy would close it a second time.
  ThreadAccessorImpl(const ThreadAccessorImpl&) = delete;
  ThreadAccessorImpl& operator=(const ThreadAccessorImpl&) = delete;

  void Wait() override {
    uint32_t error_size = 0;
    ThreadPoolInfiniteWaitForThreadExit(handle_, &error_size);
    ThrowHeldError(error_size);
  }
  bool Wait(unsigned int milliseconds) override {
    uint32_t error_size = 0;
    const bool ended = ThreadPoolWaitForThreadExit(handle_, milliseconds, &error_size) != 0;
    ThrowHeldError(error_size);
    return ended;
  }
  void Terminate() override {}
  uint64_t GetId() const override {
    uint32_t error_size = 0;
    const uint64_t id = ThreadPoolGetThreadId(handle_, &error_size);
    ThrowHeldError(error_size);
    return id;
  }
  void SetPriority(Priority) override {}
  Priority GetPriority() const override {
    uint32_t error_size = 0;
    const uint32_t priority = ThreadPoolGetPriority(handle_, &error_size);
    ThrowHeldError(error_size);
    return static_cast<Priority>(priority);
  }
  unsigned int GetExitCode() const override {
    uint32_t error_size = 0;
    const uint32_t code = ThreadPoolGetExitCode(handle_, &error_size);
    ThrowHeldError(error_size);
    return code;
  }

 private:
  // The pool holds an error record of that size for the call: rebuild and throw it. When it
  // cannot be read the call returns normally.
  void ThrowHeldError(uint32_t error_size) const {
    // Zero means the pool holds no error for this call, and the caller goes on to return its
    // result.
    if (error_size == 0) return;
    std::unique_ptr<char[]> buffer(new char[error_size]);
    if (ThreadPoolReadError(handle_, buffer.get(), error_size) != 0) throw Error::Deserialize(buffer.get(), error_size);
  }

  ThreadPoolThreadHandle handle_;
};

}  // namespace

namespace ThreadPool {

std::unique_ptr<ThreadAccessor> CreateThread(ThreadFunction function, void* argument,
                                             ThreadAccessor::Priority priority) {
  // The priority crosses as its plain enum number, and GetPriority casts the pool's number
  // straight back, so the two sides must agree on the values.
  ThreadPoolThreadHandle handle = ThreadPoolCreateThread(function, argument, static_cast<uint32_t>(priority));
  if (handle == nullptr) throw Error(COMMON_LINE_TAG, 7);
  return std::make_unique<ThreadAccessorImpl>(handle);
}

}  // namespace ThreadPool
}  // namespace Common
