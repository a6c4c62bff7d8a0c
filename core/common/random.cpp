/*
 * Fills buffers from two kernel devices. The first call opens both, whichever it needs; later
 * calls share the descriptors, which stay open until static destruction.
 */
#include "core/common/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

struct RandomDevice {
  int descriptor = -1;
  const char* path;
  bool opened = false;

  explicit RandomDevice(const char* p) : path(p) {}
  ~RandomDevice() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

RandomDevice g_urandom("/dev/urandom");
RandomDevice g_random("/dev/random");
std::once_flag g_once;

void OpenDevices() {
  for (RandomDevice* device : {&g_urandom, &g_random}) {
    device->descriptor = ::open(device->path, O_RDONLY | O_CLOEXEC);
    device->opened = device->descriptor >= 0;
  }
  std::srand(static_cast<unsigned int>(std::time(nullptr)));
}

}  // namespace

bool Randomize(void* buffer, unsigned int count, bool strong) {
  // Concurrent first calls wait here until the devices have been opened.
  std::call_once(g_once, OpenDevices);
  RandomDevice& device = strong ? g_random : g_urandom;
  auto* bytes = static_cast<unsigned char*>(buffer);
  unsigned int done = 0;
  if (device.opened) {
    while (done < count) {
      const ssize_t n = ::read(device.descriptor, bytes + done, count - done);
      // A read may return fewer bytes than asked for, so the loop goes on behind those already
      // stored.
      if (n > 0) {
        done += static_cast<unsigned int>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  // A count of zero succeeds here even without an open device.
  if (done == count) return true;
  if (strong) return false;
  for (; done < count; ++done) bytes[done] = static_cast<unsigned char>(std::rand() & 0xFF);
  return true;
}
