/*
 * Builds the readable, multi-line text of an error. FormatErrorMessage follows the chain of causes
 * and lets FormatErrorDetails write each block: a head line, the lines of its tag and one line for
 * each listed field. The fixed words come from the message table. Text is gathered as a wide
 * String, and only ToStdString turns the finished result into UTF-8. Lines bring their line feed
 * in front rather than at the end, so pieces are joined by appending.
 */
#include "core/common/error_text.h"

#include <cstdio>
#include <cstring>

#include "core/common/message_table.h"

using Common::Error;
using Common::String;

namespace {

// Has no space after the bar. The cause that follows starts with its own line feed, so the bar
// stands alone on a line between two blocks.
const unsigned short SUBERROR_SEPARATOR[] = {'\n', '|', 0};
const unsigned short LEFT_ALIGN[] = {'\n', '|', ' ', 0};
const unsigned short VALUE_SEPARATOR[] = {':', ' ', 0};
const unsigned short SPACE[] = {' ', 0};
const unsigned short COLON_W[] = {':', 0};

// Narrow names and printed numbers are widened byte by byte.
void AppendWidened(String& out, const char* text) {
  // The cast avoids sign extension: the byte 0xC3 must become 0x00C3, not 0xFFC3. The text must
  // not be null.
  for (; *text != '\0'; ++text) out.push_back(static_cast<unsigned char>(*text));
}

void AppendHex(String& out, unsigned long long value) {
  // The longest result is "0x", 16 digits and the terminator, 19 characters.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", value);
  AppendWidened(out, buffer);
}

void AppendDecimal(String& out, unsigned long long value) {
  // A 64-bit value has at most 20 decimal digits, so 32 characters are enough.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llu", value);
  AppendWidened(out, buffer);
}

void AppendWord(String& out, const TextFromMessageFile& entry) { out.append(GetTextFromMessageFile(entry)); }

// Every further line of a text is indented like the lines of the form.
String AdaptMultiLineText(const String& text) {
  String out;
  out.reserve(text.size());
  for (unsigned short c : text) {
    // "one\ntwo" becomes "one\n| two". A carriage return is not treated as a line end and is
    // copied like other characters.
    if (c == '\n') {
      out.append(LEFT_ALIGN);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

String GetEventLevelInfo(unsigned char level) {
  String out(LEFT_ALIGN);
  AppendWord(out, TEXT_COMMON_EVENT_MESSAGE_LEVEL);
  out.append(VALUE_SEPARATOR);
  switch (level) {
    case 1:
      AppendWord(out, TEXT_COMMON_EVENT_MESSAGE_LEVEL_DEBUG);
      break;
    case 2:
      AppendWord(out, TEXT_COMMON_EVENT_MESSAGE_LEVEL_INFORMATION);
      break;
    case 3:
      AppendWord(out, TEXT_COMMON_EVENT_MESSAGE_LEVEL_WARNING);
      break;
    case 4:
      AppendWord(out, TEXT_COMMON_EVENT_MESSAGE_LEVEL_ERROR);
      break;
    case 5:
      AppendWord(out, TEXT_COMMON_EVENT_MESSAGE_LEVEL_CRITICAL_ERROR);
      break;
    // A level without a word of its own is shown as its number, so 6 gives "6".
    default:
      AppendDecimal(out, level);
      break;
  }
  return out;
}

String GetEventChannelInfo(const char* channel) {
  String out(LEFT_ALIGN);
  AppendWord(out, TEXT_COMMON_EVENT_MESSAGE_CHANNEL);
  out.append(VALUE_SEPARATOR);
  AppendWidened(out, channel);
  return out;
}

String FormatErrorField(const std::string& name, const Error& error) {
  String out(LEFT_ALIGN);
  AppendWidened(out, name.c_str());
  out.append(VALUE_SEPARATOR);
  String value;
  // The order matters when a name has more than one value: wide wins over narrow. The number comes
  // last because its getter returns 0 for an unknown name and cannot say "not found", so such a
  // name is shown as 0x0.
  if (const unsigned short* wide = error.GetWString(name.c_str())) {
    value.assign(wide);
  } else if (const char* narrow = error.GetAString(name.c_str())) {
    // Values are decoded as UTF-8, unlike names: the bytes C3 A9 become one character here, but
    // two through AppendWidened.
    Common::ConvertFromUtf8(value, narrow, static_cast<size_t>(-1));
  } else {
    AppendHex(value, error.GetNumber(name.c_str()));
  }
  out.append(AdaptMultiLineText(value));
  return out;
}

}  // namespace

String FormatErrorDetails(const Error& error, bool top, unsigned char level, const char* channel) {
  String out;
  if (top) {
    AppendWord(out, TEXT_COMMON_ERROR_MESSAGE_ERROR);
  } else {
    out.append(LEFT_ALIGN);
    AppendWord(out, TEXT_COMMON_ERROR_MESSAGE_SUBERROR);
  }
  out.append(SPACE);
  AppendHex(out, error.Code());
  const String text = error.Text();
  if (!text.empty()) {
    out.append(VALUE_SEPARATOR);
    out.append(AdaptMultiLineText(text));
  }
  if (level != 255) out.append(GetEventLevelInfo(level));
  if (channel != nullptr && *channel != '\0') out.append(GetEventChannelInfo(channel));
  const Common::LineTag tag = error.Tag();
  out.append(LEFT_ALIGN);
  AppendWord(out, TEXT_COMMON_ERROR_MESSAGE_LINEINFO);
  out.append(VALUE_SEPARATOR);
  AppendHex(out, tag.id);
  // The line number is shown only together with a file; without one, just the id is left to find
  // the place.
  if (tag.file != nullptr) {
    out.append(LEFT_ALIGN);
    AppendWord(out, TEXT_COMMON_ERROR_MESSAGE_FILEINFO);
    out.append(VALUE_SEPARATOR);
    AppendWidened(out, tag.file);
    out.append(COLON_W);
    AppendDecimal(out, tag.line);
  }
  if (tag.function != nullptr) {
    out.append(LEFT_ALIGN);
    AppendWord(out, TEXT_COMMON_ERROR_MESSAGE_CODEINFO);
    out.append(VALUE_SEPARATOR);
    AppendWidened(out, tag.function);
  }
  const char* fields = error.GetFieldList();
  if (fields != nullptr && *fields != '\0') {
    // Every piece is shown, an empty one between two commas included.
    const char* start = fields;
    for (;;) {
      const char* comma = std::strchr(start, ',');
      // In "n,a" the first comma is at 1, so the piece is "n" and the next starts at 2. The last
      // piece has no comma and runs to the end of the list.
      const size_t length = comma == nullptr ? std::strlen(start) : size_t(comma - start);
      out.append(FormatErrorField(std::string(start, length), error));
      if (comma == nullptr) break;
      start = comma + 1;
    }
  }
  return out;
}

namespace Common {

String FormatErrorMessage(const Error& error) {
  // Also covers a head block whose code is 0, which counts as success although it exists.
  if (error.IsSuccess()) return String(GetTextFromMessageFile(TEXT_COMMON_ERROR_MESSAGE_SUCCESS));
  String out = FormatErrorDetails(error, true, 255, nullptr);
  // A cause with code 0 ends the walk before it is printed, so neither it nor the causes behind it
  // appear.
  for (Error cause = error.Cause(); cause.Data() != nullptr && cause.Code() != 0; cause = cause.Cause()) {
    out.append(SUBERROR_SEPARATOR);
    out.append(FormatErrorDetails(cause, false, 255, nullptr));
  }
  return out;
}

std::string ToStdString(const Error& error) {
  const String text = FormatErrorMessage(error);
  std::string out;
  // Converting the whole text at once keeps surrogate pairs together. A narrow text was widened
  // byte by byte, so its byte C3 comes out here as C3 83.
  ConvertToUtf8(out, text.data(), text.size());
  return out;
}

}  // namespace Common
