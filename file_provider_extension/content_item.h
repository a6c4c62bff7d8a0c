// A ContentItem: the dictionary the main application sends for one remote file or folder,
// as it arrives in update events. The readers below take a key's value only when it has the
// kind the key is meant to hold: a value of another kind counts as missing, so nothing a peer
// sends can be taken for what it is not.
#pragma once

#include <optional>
#include <string>

#include "standin/xpc/value.h"

namespace Tandrel {

using ContentItem = Xpc::Value;  // a dictionary

namespace Key {
inline constexpr const char* kId = "id";
inline constexpr const char* kParentId = "parentId";
inline constexpr const char* kName = "name";
inline constexpr const char* kIsFolder = "isFolder";
inline constexpr const char* kSize = "size";
inline constexpr const char* kCreationDate = "creationDate";
inline constexpr const char* kModificationDate = "modificationDate";
inline constexpr const char* kSymlinkTarget = "symlinkTarget";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kSubContent = "subContent";
}  // namespace Key

// The value under the key, when the dictionary has it (and is a dictionary).
const Xpc::Value* Find(const Xpc::Value& dictionary, const char* key);
std::optional<std::string> TextOf(const Xpc::Value& dictionary, const char* key);
std::optional<bool> BoolOf(const Xpc::Value& dictionary, const char* key);
// Integers as they are; a whole, finite double in range as the integer it is.
std::optional<std::int64_t> IntegerOf(const Xpc::Value& dictionary, const char* key);
// Seconds since 1970-01-01 UTC.
std::optional<double> DateOf(const Xpc::Value& dictionary, const char* key);
// Texts and bytes alike.
std::optional<std::string> BytesOf(const Xpc::Value& dictionary, const char* key);
// The array under the key, when it is one.
const Xpc::Value::Array* ArrayOf(const Xpc::Value& dictionary, const char* key);

// data["item"]["id"]: the identifier most events name.
std::optional<std::string> ItemIdOf(const Xpc::Value& data);

}  // namespace Tandrel
