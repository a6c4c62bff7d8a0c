#pragma once

// The helper's message file: message records resolved against a text block loaded through the
// resource library, with a built-in block as fallback, reloaded when the user's language
// changes. Block layout (u32 little-endian): total size, entry count (205), one slot per entry
// holding the distance from the slot to the entry's NUL-terminated text.

#include <cstdint>
#include <string>

#include "standin/folio/folio.h"

namespace HelperMessages {

// The byte offset of an entry's slot in the block: entry k has offset 8 + 4k.
struct TextFromMessageFile {
  std::uint32_t offset;
};

constexpr std::uint32_t kEntryCount = 205;  // MessageFileVerifier
constexpr std::uint32_t kDefaultTextsSize = 12250;
extern const char* const MsgFileName;

#define HELPER_MESSAGE(index, name) inline constexpr TextFromMessageFile name{8 + 4 * (index)};
HELPER_MESSAGE(0, TEXT_BRAND_NAME)
HELPER_MESSAGE(1, TEXT_CUSTOM_BRAND_NAME)
HELPER_MESSAGE(2, TEXT_PRODUCT_SHORT_NAME)
HELPER_MESSAGE(3, TEXT_PRODUCT_BUNDLE_NAME_MAC)  // 8-bit text
HELPER_MESSAGE(4, TEXT_PERSISTENT_CACHE_FOLDER)
HELPER_MESSAGE(5, TEXT_COMMON_ERROR_MESSAGE_SUCCESS)
HELPER_MESSAGE(6, TEXT_COMMON_ERROR_MESSAGE_ERROR)
HELPER_MESSAGE(7, TEXT_COMMON_ERROR_MESSAGE_SUBERROR)
HELPER_MESSAGE(8, TEXT_COMMON_ERROR_MESSAGE_CODEINFO)
HELPER_MESSAGE(9, TEXT_COMMON_ERROR_MESSAGE_FILEINFO)
HELPER_MESSAGE(10, TEXT_COMMON_ERROR_MESSAGE_LINEINFO)
HELPER_MESSAGE(11, TEXT_COMMON_EVENT_MESSAGE_CHANNEL)
HELPER_MESSAGE(12, TEXT_COMMON_EVENT_MESSAGE_LEVEL)
HELPER_MESSAGE(13, TEXT_COMMON_EVENT_MESSAGE_LEVEL_DEBUG)
HELPER_MESSAGE(14, TEXT_COMMON_EVENT_MESSAGE_LEVEL_INFORMATION)
HELPER_MESSAGE(15, TEXT_COMMON_EVENT_MESSAGE_LEVEL_WARNING)
HELPER_MESSAGE(16, TEXT_COMMON_EVENT_MESSAGE_LEVEL_ERROR)
HELPER_MESSAGE(17, TEXT_COMMON_EVENT_MESSAGE_LEVEL_CRITICAL_ERROR)
HELPER_MESSAGE(18, TEXT_FILE_ACCESS_DENIED)
HELPER_MESSAGE(19, TEXT_FILE_ALREADY_EXIST)
HELPER_MESSAGE(20, TEXT_FILE_BACKUP_ERROR)
HELPER_MESSAGE(21, TEXT_FILE_CANCELED)
HELPER_MESSAGE(22, TEXT_FILE_CORRUPTED)
HELPER_MESSAGE(23, TEXT_FILE_CREATE_ERROR)
HELPER_MESSAGE(24, TEXT_FILE_DISK_FULL)
HELPER_MESSAGE(25, TEXT_FILE_EOF)
HELPER_MESSAGE(26, TEXT_FILE_HARDLINKS_UNSUPPORTED_ERROR)
HELPER_MESSAGE(27, TEXT_FILE_LOCK_ERROR)
HELPER_MESSAGE(28, TEXT_FILE_NOT_FOUND)
HELPER_MESSAGE(29, TEXT_FILE_NOT_READY)
HELPER_MESSAGE(30, TEXT_FILE_OPEN_ERROR)
HELPER_MESSAGE(31, TEXT_FILE_OUT_OF_MEMORY)
HELPER_MESSAGE(32, TEXT_FILE_READONLY)
HELPER_MESSAGE(33, TEXT_FILE_READ_ERROR)
HELPER_MESSAGE(34, TEXT_FILE_REMOVE_ERROR)
HELPER_MESSAGE(35, TEXT_FILE_RENAME_ERROR)
HELPER_MESSAGE(36, TEXT_FILE_RESTORE_ERROR)
HELPER_MESSAGE(37, TEXT_FILE_SECURITY_WRITE_ERROR)
HELPER_MESSAGE(38, TEXT_FILE_SEEK_ERROR)
HELPER_MESSAGE(39, TEXT_FILE_SYMLINKS_UNSUPPORTED_ERROR)
HELPER_MESSAGE(40, TEXT_FILE_UNSUPPORTED)
HELPER_MESSAGE(41, TEXT_FILE_WRITE_ERROR)
#undef HELPER_MESSAGE

// The built-in block, and the block in use (starts at the built-in one).
const unsigned char* DefaultTexts();
const unsigned char* TextsFromMessageFileBase();

// The entry's text in the block in use; null when there is none. The first requests subscribe
// to language changes, which load the message file.
const void* GetTextFromMessageFile(TextFromMessageFile record);
const unsigned short* GetText(TextFromMessageFile record);
void LoadTexts();
void ReadMsgFromResource();
bool TextsLoaded();
// Whether a block is well formed for its size: the size word, 205 entries and every slot
// pointing inside the block.
bool VerifyBlock(const unsigned char* block, std::uint32_t size);

}  // namespace HelperMessages

namespace Common {

ModuleHandle GetResourceApiModule();
unsigned char* LoadResourceFromData(const char* name, std::uint32_t& size);
// The executable's path in the form the resource library takes: each byte below 0x80 as the
// same unit, each byte from 0x80 as U+F800 plus the byte.
std::basic_string<unsigned short> GetModulePath();

}  // namespace Common
