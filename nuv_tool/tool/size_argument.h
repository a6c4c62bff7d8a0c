// The size argument of the speedtest and backuptest commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace NuvCommands {

// A size as typed: a number as strtod reads it, then an optional unit (K, M, G or KB, MB, GB,
// any case), truncated to whole bytes. Empty for a text without a number and for a size that
// is negative, not finite or beyond 64 bits; failure then says why.
std::optional<std::uint64_t> ParseSizeArgument(const std::string& argument, std::string& failure);

}  // namespace NuvCommands
