// Whole-file open with locks, byte-range locks and close, plus the few UTF-16 helpers the
// file layer needs. The calls keep the C signatures the callers were written against.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

// Whole-file lock requests in the open flags. Linux has no such open flags, so two bits that
// no Linux open flag uses carry them; LinuxExOpen strips them before the system sees the flags.
#define TRELLIS_O_SHLOCK 0x10000000
#define TRELLIS_O_EXLOCK 0x20000000

// Flags of LinuxExRangeLock.
#define TRELLIS_RANGE_WAIT 0x1  // block until the lock is granted
#define TRELLIS_RANGE_OFD 0x8   // lock owned by the open file description, not the process

// Results that carry a failure must be looked at.
#ifdef __cplusplus
#define TRELLIS_NODISCARD [[nodiscard]]
#else
#define TRELLIS_NODISCARD
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens `path` like open(2). With TRELLIS_O_SHLOCK or TRELLIS_O_EXLOCK the descriptor also takes
// a shared or exclusive whole-file lock: a flock(2) lock and an open-file-description lock over
// the whole file, in the same table as the byte-range locks of LinuxExRangeLock, so a whole-file
// lock conflicts as its kind says with a range lock of another open and with a flock(2) lock
// another program takes, also across processes. A shared lock needs
// read access and an exclusive one write access (EBADF otherwise). With O_NONBLOCK a conflicting
// lock fails at once with EAGAIN instead of waiting. O_TRUNC together with a lock truncates only once the lock is
// held, so a conflicting opener never cuts the file of the holder. Returns the descriptor, or -1
// with errno set.
TRELLIS_NODISCARD int LinuxExOpen(const char* path, int flags, uint16_t mode);

// Closes a descriptor opened by LinuxExOpen; its whole-file lock (both its parts) goes with it. Callers may drop
// the result: the descriptor is gone either way and nothing can be retried.
int LinuxExClose(int fd);

// Sets or clears (l_type F_RDLCK, F_WRLCK, F_UNLCK) the byte-range lock described by `record`.
// With TRELLIS_RANGE_OFD the lock belongs to the open file description, so two descriptors of one
// process conflict as two processes would; without it, classic process-owned locks are used.
// TRELLIS_RANGE_WAIT waits for a conflicting lock to go. Returns 0, or -1 with errno set.
TRELLIS_NODISCARD int LinuxExRangeLock(int fd, int flags, struct flock* record);

// Number of 16-bit units before the terminating zero; 0 for null.
size_t TrellisU16Length(const uint16_t* text);

// Compares two zero-terminated UTF-16 texts unit by unit: <0, 0 or >0. Null sorts as empty.
int TrellisU16Compare(const uint16_t* a, const uint16_t* b);

// Copies at most `capacity` units including the terminator; the result is always terminated when
// capacity > 0. Returns the number of units copied before the terminator.
size_t TrellisU16CopyBounded(uint16_t* out, size_t capacity, const uint16_t* text);

#ifdef __cplusplus
}
#endif
