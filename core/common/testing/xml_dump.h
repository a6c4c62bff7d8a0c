#pragma once

#include <string>

#include "core/common/xml_parser.h"

// A compact text form of a tag tree for test expectations: name, [attributes], then texts and
// children in document order: a[k="v"]{"x",b{""},"y"}.
inline std::string XmlDump(const xml_parser::tag* tag) {
  if (tag == nullptr) return "(none)";
  std::string out = tag->name;
  if (!tag->attributes.empty()) {
    out += '[';
    bool first = true;
    for (const auto& [name, attribute] : tag->attributes) {
      if (!first) out += ',';
      first = false;
      out += name + "=\"" + Common::ToStdString(attribute.value) + '"';
    }
    out += ']';
  }
  out += '{';
  for (size_t i = 0; i < tag->texts.size(); ++i) {
    if (i > 0) out += ',' + XmlDump(tag->children[i - 1]) + ',';
    out += '"' + Common::ToStdString(tag->texts[i]) + '"';
  }
  out += '}';
  return out;
}
