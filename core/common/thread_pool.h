#pragma once

#include <memory>

#include "core/common/thread.h"

namespace Common {
namespace ThreadPool {

// Runs function(argument) on a thread of the pool library. Throws Common::Error code 7 when the
// pool cannot run it. The accessor's calls throw the error the pool reports for them; its
// Terminate and SetPriority do nothing.
std::unique_ptr<ThreadAccessor> CreateThread(ThreadFunction function, void* argument,
                                             ThreadAccessor::Priority priority);

}  // namespace ThreadPool
}  // namespace Common
