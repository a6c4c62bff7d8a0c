#pragma once
// The `limit` query value of the list routes.

#include <cstdint>
#include <string_view>

#include "sentrel/internal/errors/err.h"

namespace sentrel::limit {

// Empty gives dflt; otherwise a signed decimal 64-bit integer (an optional sign, then digits).
Result<std::int64_t> Parse(std::string_view text, std::int64_t dflt);

}  // namespace sentrel::limit
