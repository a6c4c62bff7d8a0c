#pragma once
// Adapters over the root logger for components that log through an interface of their own.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "sentrel/internal/log/log.h"

namespace sentrel::log {

// The field-logger adapter for components that want one: writes the message at its level to
// the root logger and drops the fields.
class LoggerWrapper {
 public:
  void Debug(std::string_view msg) const { Root().Debug(msg); }
  void Info(std::string_view msg) const { Root().Info(msg); }
  void Warn(std::string_view msg) const { Root().Warn(msg); }
  void Error(std::string_view msg) const { Root().Error(msg); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Root().Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Root().Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Root().Warn(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Root().Error(fmt::format(f, std::forward<A>(a)...));
  }
  const LoggerWrapper& With() const { return *this; }
  const LoggerWrapper& WithLevel(int) const { return *this; }
  template <class F>
  void AtLevel(int, F&&) const {}
};

// Logs "HTTP" at info with key log = the text (the request-line logger writes through it).
class ALogger {
 public:
  void Print(std::string_view text) const { Root().Info("HTTP", {{"log", text}}); }
  void Println(std::string_view text) const {
    std::string t(text);
    t.push_back('\n');
    Root().Info("HTTP", {{"log", t}});
  }
};

}  // namespace sentrel::log
