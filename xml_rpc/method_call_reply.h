#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/xml_parser.h"

namespace Ostro::Rpc {

struct MethodCallResult {
  Common::String Status;  // upper case
  Common::String Description;
};

// One parsed reply of the account service: its status word, description and Data element.
class MethodCallReply {
 public:
  static const unsigned short RPC_STATUS_OK[];
  static const unsigned short RPC_STATUS_VALID[];

  // Throws Common::Error: 0x1E70002 (with the cause) when the text is not XML; the
  // InvalidFormatError of StringFromTag when Status or Description is missing.
  explicit MethodCallReply(const std::string& reply);

  bool IsSuccessReply() const;
  MethodCallResult GetMethodCallResult() const { return {status_, description_}; }
  // The Data element; throws 0x1E70006 when the reply has none.
  const xml_parser::tag* Reply() const;
  const std::string& GetReplyText() const { return reply_; }

 private:
  std::string reply_;
  Common::String status_;
  Common::String description_;
  std::unique_ptr<xml_parser> document_;
  const xml_parser::tag* data_ = nullptr;
};

// The text of parent's first direct child of that name; throws 0x1E70006 when there is none.
Common::String StringFromTag(const xml_parser::tag* parent, const std::string& name);
// The same, or fallback.
Common::String StringFromTagOpt(const xml_parser::tag* parent, const std::string& name, const Common::String& fallback);
// Every text piece of the element, joined.
Common::String TagText(const xml_parser::tag* tag);

struct ErrorInformation {
  unsigned int code = 0;
  const unsigned short* text = nullptr;
};

// From an upper-cased status word to its error; the concrete service decides unlisted words.
class StatusMapper {
 public:
  virtual ~StatusMapper();
  [[nodiscard]] virtual Common::Error GetGenericError(const Common::LineTag& site, const MethodCallResult& result) = 0;
  // The first registration of a word wins.
  void AddStatus(const unsigned short* status, unsigned int code, const unsigned short* text);
  // Each byte widened to one unit.
  void AddStatus(const char* status, unsigned int code, const unsigned short* text);
  [[nodiscard]] Common::Error ConvertStatus(const Common::LineTag& site, const MethodCallResult& result);

 private:
  std::map<Common::String, ErrorInformation> map_;
};

}  // namespace Ostro::Rpc
