#pragma once
// The only ways handlers answer: JSON bodies, raw JSON bytes and error records.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sentrel/internal/errors/record.h"
#include "sentrel/internal/http/router/response.h"
#include "sentrel/internal/jsonw/jsonw.h"
#include "sentrel/internal/log/log.h"

namespace sentrel::reply {

// A plain error body whose Code is also the reply status.
struct ErrorJSON {
  int Code = 0;
  std::string Text;
};
void to_json(nlohmann::json& j, const ErrorJSON& e);

// Content-Type application/json, the status, then the bytes unchanged.
void Data(http::ResponseWriter& w, int status, std::string_view bytes);
// The same for a body built whole (a list): the text is taken over, not copied.
void DataOwned(http::ResponseWriter& w, int status, std::string&& bytes);
template <class S, std::enable_if_t<std::is_same_v<S, std::string>, int> = 0>
void Data(http::ResponseWriter& w, int status, S&& bytes) {
  DataOwned(w, status, std::move(bytes));
}

// The size a list reply's parts grow to before they go out.
inline constexpr std::size_t kListPart = 64 * 1024;
void StreamData(http::ResponseWriter& w, http::BodySource src);

// Answers 200 with the JSON array of the items, `append(out, item)` writing each: the bytes of
// '[' the items joined by ',' ']', made part by part as the connection takes them, so that a
// long list is never held as text, and each item freed once it is written.
template <class T, class F>
void List(http::ResponseWriter& w, std::vector<T>&& items, F append) {
  auto list = std::make_shared<std::vector<T>>(std::move(items));
  std::size_t next = 0;
  StreamData(w, [list, next, append](std::string& out) mutable {
    const std::size_t start = out.size();
    if (next == 0) out += '[';
    while (next < list->size() && out.size() - start < kListPart) {
      if (next) out += ',';
      T item = std::move((*list)[next++]);
      append(out, item);
      if (next == 1 && list->size() > 1) {
        // The first item tells the size of the others: room for the part at once, rather than
        // a dozen doublings of a 64 KiB part.
        const std::size_t each = out.size() - start + 1;
        out.reserve(out.size() + std::min(kListPart, each * (list->size() - 1)) + each);
      }
    }
    if (next < list->size()) return false;
    out += ']';
    list.reset();
    return true;
  });
}

// A list reply's JSON text ('[' the items joined by ',' ']') with where its parts begin: what
// ListWriter gives, and what SendList answers with. A copy answers the same again.
struct ListText {
  std::string text;
  std::vector<std::size_t> cuts;  // where each part but the first begins
  std::size_t items = 0;
};
// Answers 200 with the list: as one body when it fits a part, else part by part.
void SendList(http::ResponseWriter& w, ListText list);

// A list reply written straight as JSON text, item by item, for a list read from a cursor that
// must come to its end before the status is known: the bytes and parts of List over the same
// items, without the items held in between.
//
//   reply::ListWriter list(limit);
//   while (rows.Next()) {
//     jsonw::Writer& w = list.Item();
//     ...  // the item's JSON
//     list.EndItem();
//   }
//   if (list.Items() > 0) reply::SendList(w, std::move(list).Finish());
class ListWriter {
 public:
  // expected: how many items may come (negative when not known), to size the text.
  explicit ListWriter(std::int64_t expected = -1);
  // Starts the next item; it is written through the writer given, then EndItem.
  jsonw::Writer& Item() {
    if (items_ > 0) json_.Char(',');
    ++items_;
    return json_;
  }
  void EndItem();
  std::size_t Items() const { return items_; }
  // Closes the list.
  ListText Finish() &&;

 private:
  jsonw::Writer json_;
  std::size_t items_ = 0;
  std::int64_t expected_;
  std::size_t partStart_ = 0;
  std::vector<std::size_t> cuts_;
};

// Encodes the value as JSON (a value that cannot be encoded, such as invalid UTF-8, answers
// 500 with an ErrorJSON) and answers 200.
void JSON(http::ResponseWriter& w, const nlohmann::json& value);
// Answers with status e.Code.
void JSON(http::ResponseWriter& w, const ErrorJSON& e);
// Any value nlohmann can convert (to_json).
template <class T>
void JSON(http::ResponseWriter& w, const T& value) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const nlohmann::json::exception& ex) {
    JSON(w, ErrorJSON{500, ex.what()});
    return;
  }
  JSON(w, j);
}

// Writes the record's JSON form with the given status; a record that cannot be encoded gives
// a bare 500.
void Error(http::ResponseWriter& w, const errors::Error& e, int status);

// A handler's failure path in one call: logs `line` at error level through `lg` with
// `fields`, then answers `status` with the record MakeError(code, message, cause). The log
// line names the handler's own file and line as its caller.
//
//   if (Err e = data_->addItem(*d)) {
//     return reply::Fail(w, lg, "POST threat info: add item failed", {{"error", e}}, 500,
//                        "AddThreatItemFailed", "Add threat item failed", e);
//   }
void Fail(http::ResponseWriter& w, const log::Logger& lg, std::string_view line, log::Logger::Fields fields, int status,
          std::string code, std::string_view message, const Err& cause = Err(),
          log::SourceLoc loc = log::SourceLoc::current());

}  // namespace sentrel::reply
