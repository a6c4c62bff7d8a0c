#pragma once
// Waits for the first of several events: a latch closing, a channel holding a value (or
// closed), or a time-out. Cases are tried in the order they were added.
//
//   sync::Select()
//       .OnClose(exit, [&] { stop = true; })
//       .Recv(reports, [&](std::optional<Report> r) { ... })
//       .After(10s, [&] { poll(); })
//       .Wait();

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "sentrel/internal/sync/channel.h"
#include "sentrel/internal/sync/latch.h"

namespace sentrel::sync {

class Select {
 public:
  Select& OnClose(const Latch& l, std::function<void()> fn);
  // fn gets the value, or nullopt when the channel is closed and drained.
  template <class T>
  Select& Recv(Channel<T>& ch, std::function<void(std::optional<T>)> fn) {
    cases_.push_back(Case{next_++, &ch, [&ch, fn = std::move(fn)]() -> bool {
                            bool closed = false;
                            auto v = ch.TryRecv(&closed);
                            if (!v && !closed) return false;
                            fn(std::move(v));
                            return true;
                          }});
    return *this;
  }
  Select& After(std::chrono::nanoseconds d, std::function<void()> fn);
  // Runs exactly one case (the first ready) and returns its index in the order of adding;
  // the time-out's index when it fired.
  int Wait();

 private:
  struct Case {
    int index;
    const Selectable* src;
    std::function<bool()> try_run;
  };
  std::vector<Case> cases_;
  std::optional<std::chrono::nanoseconds> after_;
  std::function<void()> on_after_;
  int after_index_ = -1;
  int next_ = 0;
};

}  // namespace sentrel::sync
