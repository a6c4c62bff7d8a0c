/*
 * Turns the text of a reply into a status word, a description and a pointer to its Data element,
 * and turns status words into errors. The constructor strips the doctype from a copy, parses that
 * through a memory file and reads the fields under the root. Elements handed out belong to the
 * document that the reply owns, so they must not be used after it is gone. StatusMapper takes the
 * upper-cased status from there and leaves unlisted words to its derived class.
 */
#include "xml_rpc/method_call_reply.h"

#include <memory>

#include "core/common/message_table.h"
#include "core/file/memory_file.h"
#include "xml_rpc/rpc_errors.h"

namespace Ostro::Rpc {

const unsigned short MethodCallReply::RPC_STATUS_OK[] = {'O', 'K', 0};
const unsigned short MethodCallReply::RPC_STATUS_VALID[] = {'V', 'A', 'L', 'I', 'D', 0};

namespace {

const std::string kDoctype = "<!DOCTYPE RequestRPC>";

[[noreturn]] void Throw(const Common::LineTag& tag, unsigned int code, const TextFromMessageFile& text) {
  throw Common::Error(tag, code, GetTextFromMessageFile(text));
}

// An error held by the file is thrown as it is, ahead of the codes chosen here, so the real cause
// is kept. The file must be rewound before the parser reads what was just written. A document
// without a root counts as invalid XML, which lets the caller use root() unchecked.
std::unique_ptr<xml_parser> ParseDocument(const std::string& text) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  if (!file) Throw(COMMON_LINE_TAG, kMemoryFileCreationCode, TEXT_ERROR_OSTRO_XMLRPC_MEMORY_FILE_CREATION_FAILED);
  if (file->HasError()) throw file->GetError();
  size_t written = 0;
  file->Write(text.data(), text.size(), written);
  if (file->HasError()) throw file->GetError();
  if (written != text.size()) {
    Throw(COMMON_LINE_TAG, kMemoryFileWritingCode, TEXT_ERROR_OSTRO_XMLRPC_MEMORY_FILE_WRITING_FAILED);
  }
  file->Rewind();
  if (file->HasError()) throw file->GetError();
  auto document = std::make_unique<xml_parser>();
  unsigned int line = 0;
  unsigned int column = 0;
  if (!document->read(file.get(), line, column) || document->root() == nullptr) {
    if (file->HasError()) throw file->GetError();
    Throw(COMMON_LINE_TAG, kInvalidXmlCode, TEXT_ERROR_OSTRO_XMLRPC_INVALID_XML);
  }
  return document;
}

}  // namespace

MethodCallReply::MethodCallReply(const std::string& reply) : reply_(reply) {
  std::string copy = reply;
  // Each search starts again at the front, so a doctype formed by joining the text around an
  // erased one goes too. Every pass shortens the copy, so the loop ends.
  for (size_t at = copy.find(kDoctype); at != std::string::npos; at = copy.find(kDoctype)) {
    copy.erase(at, kDoctype.size());
  }
  try {
    document_ = ParseDocument(copy);
  } catch (const Common::Error& error) {
    // Only parsing is wrapped; a missing Status or Description below leaves the constructor as its
    // own error.
    Common::Error wrapped(COMMON_LINE_TAG, kReplyParseCode,
                          GetTextFromMessageFile(TEXT_ERROR_OSTRO_XMLRPC_REPLY_PARSE_ERROR));
    wrapped.AddSuberror(error);
    throw wrapped;
  }
  const xml_parser::tag* root = document_->root();
  // Upper case makes "valid" equal RPC_STATUS_VALID and match the keys of StatusMapper.
  status_ = StringFromTag(root, "Status");
  (void)Common::ConvertToUpperCase(status_);
  description_ = StringFromTag(root, "Description");
  // A missing Data is no error yet: the pointer stays null and Reply() throws when asked, so a
  // refusal without data can still be read.
  data_ = root->findTag("Data");
}

bool MethodCallReply::IsSuccessReply() const { return status_ == RPC_STATUS_OK || status_ == RPC_STATUS_VALID; }

const xml_parser::tag* MethodCallReply::Reply() const {
  if (data_ == nullptr) {
    Throw(COMMON_LINE_TAG, kInvalidReplyFormatCode, TEXT_ERROR_OSTRO_XMLRPC_INVALID_REPLY_FORMAT);
  }
  return data_;
}

Common::String TagText(const xml_parser::tag* tag) {
  Common::String out;
  for (const Common::String& piece : tag->texts) out += piece;
  return out;
}

Common::String StringFromTag(const xml_parser::tag* parent, const std::string& name) {
  if (parent == nullptr) throw MakeInvalidFormatError(COMMON_LINE_TAG, "<null>", name);
  const xml_parser::tag* child = parent->findTag(name);
  if (child == nullptr) throw MakeInvalidFormatError(COMMON_LINE_TAG, parent->name, name);
  return TagText(child);
}

Common::String StringFromTagOpt(const xml_parser::tag* parent, const std::string& name,
                                const Common::String& fallback) {
  if (parent == nullptr) return fallback;
  const xml_parser::tag* child = parent->findTag(name);
  return child == nullptr ? fallback : TagText(child);
}

StatusMapper::~StatusMapper() = default;

// The text pointer is stored, not its characters, so the text must outlive the mapper.
void StatusMapper::AddStatus(const unsigned short* status, unsigned int code, const unsigned short* text) {
  Common::String key(status);
  (void)Common::ConvertToUpperCase(key);
  map_.emplace(key, ErrorInformation{code, text});
}

void StatusMapper::AddStatus(const char* status, unsigned int code, const unsigned short* text) {
  Common::String wide;
  // The cast keeps byte 0xE9 at 0x00E9; where char is signed, it would otherwise widen to 0xFFE9.
  for (const char* p = status; *p != '\0'; ++p) wide += static_cast<unsigned char>(*p);
  AddStatus(wide.c_str(), code, text);
}

Common::Error StatusMapper::ConvertStatus(const Common::LineTag& site, const MethodCallResult& result) {
  // The status is looked up as given, so it must be upper case already.
  const auto found = map_.find(result.Status);
  if (found != map_.end()) {
    return MakeZentrikRpcError(site, found->second.code, found->second.text, result);
  }
  return GetGenericError(site, result);
}

}  // namespace Ostro::Rpc
