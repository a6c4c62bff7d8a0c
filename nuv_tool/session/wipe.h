#pragma once

#include <string>

namespace NuvSession {

// Overwrites a certificate file with zeros of its own length, in one write, before it is
// removed: the file holds an unencrypted private key, and a removal alone leaves the bytes on
// the device. A link or anything but a regular file is never opened, so nothing is written
// through a link. True when the path may be removed now (overwritten, or nothing there to
// overwrite); false, with the reason, when the file opened but its length or a buffer for it
// could not be had.
[[nodiscard]] bool ZeroFillFile(const std::string& path, std::string& problem);

}  // namespace NuvSession
