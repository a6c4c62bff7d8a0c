/*
 * Parses text into a JSON object under strict reader settings and turns values back into text
 * through one shared writer.
 */
#include "standin/userdefaults/json_text.h"

#include <memory>

namespace StandinFiles {

namespace {

// An empty indentation keeps the value on one line. The writer ends without a newline, so it is
// added here.
std::string Write(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = indentation;
  return Json::writeString(writer, value) + "\n";
}

}  // namespace

std::optional<Json::Value> ReadJsonObject(const std::string& text, int max_depth) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Without this the later of two equal keys would silently win.
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = max_depth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    // An array parses without error, so the type is checked separately.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject())
      return std::nullopt;
  } catch (const Json::Exception&) {
    return std::nullopt;
  }
  return value;
}

std::string JsonLine(const Json::Value& value) { return Write(value, ""); }
std::string JsonDocument(const Json::Value& value) { return Write(value, "  "); }

}  // namespace StandinFiles
