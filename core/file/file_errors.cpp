/*
 * Turns a numeric failure code into an error that carries its message text. Make goes through
 * TextOf and EntryOf, which searches a constant table pairing codes with message-file entries; the
 * text is fetched anew on each request. ChainHolds works the other way, looking for a code in an
 * error already built by following its cause links.
 */
#include "core/file/file_errors.h"

namespace FileErrors {
namespace {

struct Row {
  unsigned int code;
  const TextFromMessageFile* entry;
};

// The codes have gaps (no row stands for 0x40012, between kNotFound and kAlreadyExists), so rows
// are found by comparing codes, not by index. A code without a row still makes an error, but with
// empty text.
const Row kTable[] = {
    {kRead, &TEXT_FILE_READ_ERROR},
    {kEof, &TEXT_FILE_EOF},
    {kWrite, &TEXT_FILE_WRITE_ERROR},
    {kDiskFull, &TEXT_FILE_DISK_FULL},
    {kSeek, &TEXT_FILE_SEEK_ERROR},
    {kOutOfMemory, &TEXT_FILE_OUT_OF_MEMORY},
    {kOpen, &TEXT_FILE_OPEN_ERROR},
    {kRemove, &TEXT_FILE_REMOVE_ERROR},
    {kRename, &TEXT_FILE_RENAME_ERROR},
    {kCreate, &TEXT_FILE_CREATE_ERROR},
    {kNotReady, &TEXT_FILE_NOT_READY},
    {kReadOnly, &TEXT_FILE_READONLY},
    {kCorrupted, &TEXT_FILE_CORRUPTED},
    {kUnsupported, &TEXT_FILE_UNSUPPORTED},
    {kCanceled, &TEXT_FILE_CANCELED},
    {kDeviceBusy, &TEXT_FILE_DEVICE_BUSY},
    {kNotFound, &TEXT_FILE_NOT_FOUND},
    {kAlreadyExists, &TEXT_FILE_ALREADY_EXIST},
    {kAccessDenied, &TEXT_FILE_ACCESS_DENIED},
    {kNetwork, &TEXT_FILE_NETWORK_ERROR},
    {kNetworkTimeout, &TEXT_FILE_NETWORK_TIMEOUT},
    {kLock, &TEXT_FILE_LOCK_ERROR},
    {kBackup, &TEXT_FILE_BACKUP_ERROR},
    {kRestore, &TEXT_FILE_RESTORE_ERROR},
    {kQuotaViolation, &TEXT_FILE_BLQUOTA_VIOLATION},
    {kInvalidUsage, &TEXT_FILE_INVALID_USAGE},
    {kSecurityWrite, &TEXT_FILE_SECURITY_WRITE_ERROR},
    {kInvalidPassword, &TEXT_FILE_INVALID_PASSWORD},
};

const unsigned short kEmpty[] = {0};

}  // namespace

const TextFromMessageFile* EntryOf(unsigned int code) {
  for (const auto& row : kTable) {
    if (row.code == code) return row.entry;
  }
  return nullptr;
}

const unsigned short* TextOf(unsigned int code) {
  const TextFromMessageFile* entry = EntryOf(code);
  return entry != nullptr ? GetTextFromMessageFile(*entry) : kEmpty;
}

Common::Error Make(Common::LineTag tag, unsigned int code) { return Common::Error(tag, code, TextOf(code)); }

// An error whose Data() is null holds no code.
bool ChainHolds(const Common::Error& error, unsigned int code) {
  for (const Common::Error::ErrorData* block = error.Data(); block != nullptr; block = block->cause) {
    if (block->code == code) return true;
  }
  return false;
}

}  // namespace FileErrors
