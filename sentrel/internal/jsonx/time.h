#pragma once
// Reading times from JSON: RFC 3339 text ("2024-05-01T10:00:00.5Z", "...+02:00"). Kept here,
// beside the other readers, so that any record with a clock::Time field can be decoded.

#include <string_view>

#include "sentrel/internal/clock/time.h"
#include "sentrel/internal/errors/err.h"
#include "sentrel/internal/jsonx/decode.h"

template <>
struct sentrel::jsonx::Reader<sentrel::clock::Time> {
  static Err Read(const Json& j, sentrel::clock::Time& out, std::string_view path);
};
