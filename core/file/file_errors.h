// The error codes of the file layer (module 4) and the errors built from them.
#pragma once

#include "core/common/error.h"
#include "core/common/file_object.h"
#include "core/common/message_table.h"

namespace FileErrors {

constexpr unsigned int kRead = 0x40001;
constexpr unsigned int kEof = 0x40002;
constexpr unsigned int kWrite = 0x40003;
constexpr unsigned int kDiskFull = 0x40004;
constexpr unsigned int kSeek = 0x40005;
constexpr unsigned int kOutOfMemory = 0x40006;
constexpr unsigned int kOpen = 0x40007;
constexpr unsigned int kRemove = 0x40008;
constexpr unsigned int kRename = 0x40009;
constexpr unsigned int kCreate = 0x4000A;
constexpr unsigned int kNotReady = 0x4000B;
constexpr unsigned int kReadOnly = 0x4000C;
constexpr unsigned int kCorrupted = 0x4000D;
constexpr unsigned int kUnsupported = 0x4000E;
constexpr unsigned int kCanceled = 0x4000F;
constexpr unsigned int kDeviceBusy = 0x40010;
constexpr unsigned int kNotFound = 0x40011;
constexpr unsigned int kAlreadyExists = 0x40013;
constexpr unsigned int kAccessDenied = 0x40014;
constexpr unsigned int kNetwork = 0x40015;
constexpr unsigned int kNetworkTimeout = 0x40016;
constexpr unsigned int kLock = 0x40017;
constexpr unsigned int kBackup = 0x40019;
constexpr unsigned int kRestore = 0x4001A;
constexpr unsigned int kQuotaViolation = 0x4001D;
constexpr unsigned int kInvalidUsage = 0x4001F;
constexpr unsigned int kSecurityWrite = 0x40023;
constexpr unsigned int kInvalidPassword = 0x4002F;

// The message-table entry that names a code; null for a code outside the table. 0x4000E maps to
// the general "not supported" text; the link-specific texts are asked for by their entries.
const TextFromMessageFile* EntryOf(unsigned int code);

// The text of a code (empty text for a code outside the table).
const unsigned short* TextOf(unsigned int code);

// An error of the code with its table text.
Common::Error Make(Common::LineTag tag, unsigned int code);

// True when any block of the chain carries the code.
bool ChainHolds(const Common::Error& error, unsigned int code);

}  // namespace FileErrors
