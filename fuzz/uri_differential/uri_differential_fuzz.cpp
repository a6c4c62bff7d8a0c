// The URI lexer generated from URIParser.g and the parse around it against the reference lexer
// and the parse they replaced: any difference in the parts, the stopping point or the errors
// (code, text, fields, site) stops the run. The input is read as bytes for the lexer alone (as
// 16-bit units too when it is ASCII) and as UTF-8 text for the whole parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/common/uri/testing/reference_uri.h"
#include "core/common/uri/uri_lexer.h"

namespace {

void Same(const std::string& ours, const std::string& reference, const char* what) {
  if (ours == reference) return;
  std::fprintf(stderr, "%s differs\n  ours:      %s\n  reference: %s\n", what, ours.c_str(), reference.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string reference =
      UriTesting::LexOutcome([&](UriImpl::UriParts& parts) { return UriTesting::ReferenceLexUri(bytes, parts); });
  Same(UriTesting::LexOutcome([&](UriImpl::UriParts& parts) { return UriImpl::LexUri(data, size, parts); }), reference,
       "lexer on bytes");
  bool ascii = true;
  for (size_t i = 0; i < size; ++i) ascii = ascii && data[i] != 0 && data[i] < 0x80;
  if (ascii) {
    const Common::String units(data, data + size);
    Same(UriTesting::LexOutcome(
             [&](UriImpl::UriParts& parts) { return UriImpl::LexUri(units.data(), units.size(), parts); }),
         reference, "lexer on units");
  }
  Common::String text;
  Common::ConvertFromUtf8(text, bytes.data(), bytes.size());
  Mutex mutex;
  Same(UriTesting::ParseOutcome([&] { return UriImpl::ParseUri(mutex, text); }),
       UriTesting::ParseOutcome([&] { return UriTesting::ReferenceParseUri(text); }), "parse");
  return 0;
}
