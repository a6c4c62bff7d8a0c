#include "sentrel/internal/http/reply/reply.h"

#include "sentrel/internal/log/log.h"

namespace sentrel::reply {

void to_json(nlohmann::json& j, const ErrorJSON& e) { j = {{"code", e.Code}, {"text", e.Text}}; }

void Data(http::ResponseWriter& w, int status, std::string_view bytes) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (Err e = w.Write(bytes)) log::Root().Error("Failed to write response body", {{"error", e}});
}

void DataOwned(http::ResponseWriter& w, int status, std::string&& bytes) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (Err e = w.WriteOwned(std::move(bytes))) log::Root().Error("Failed to write response body", {{"error", e}});
}

void StreamData(http::ResponseWriter& w, http::BodySource src) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (Err e = w.Stream(std::move(src))) log::Root().Error("Failed to write response body", {{"error", e}});
}

ListWriter::ListWriter(std::int64_t expected) : expected_(expected) {
  // Room for the first item of a usual size; the first item then sizes the rest.
  json_.Reserve(1024);
  json_.Char('[');
}

void ListWriter::EndItem() {
  const std::size_t at = json_.Size();
  if (items_ == 1 && expected_ > 1) {
    // The first item tells the size of the others: room for a page of them at once, and an
    // eighth more for items a little larger than the first (ids that grow by a digit). A list
    // that proves longer than the page or larger than that grows by doubling.
    const std::size_t page = static_cast<std::size_t>(std::min<std::int64_t>(expected_, 128)) - 1;
    json_.Reserve(std::min(kListPart * 16, at * page + at * page / 8 + 1));
  }
  // As List cuts its parts: after the item that takes the part to kListPart bytes.
  if (at - partStart_ >= kListPart) {
    cuts_.push_back(at);
    partStart_ = at;
  }
}

ListText ListWriter::Finish() && {
  // A cut after the last item leaves no part behind it.
  if (!cuts_.empty() && cuts_.back() == json_.Size()) cuts_.pop_back();
  json_.Char(']');
  return ListText{json_.Take(), std::move(cuts_), items_};
}

void SendList(http::ResponseWriter& w, ListText list) {
  if (list.cuts.empty()) return DataOwned(w, 200, std::move(list.text));
  struct Parts {
    ListText list;
    std::size_t next = 0;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(list)});
  StreamData(w, [parts](std::string& out) {
    const ListText& l = parts->list;
    const std::size_t from = parts->next == 0 ? 0 : l.cuts[parts->next - 1];
    const std::size_t to = parts->next < l.cuts.size() ? l.cuts[parts->next] : l.text.size();
    out.append(l.text, from, to - from);
    ++parts->next;
    return to == l.text.size();
  });
}

namespace {
void Encode(http::ResponseWriter& w, const nlohmann::json& value, int status) {
  std::string body;
  try {
    body = value.dump();
  } catch (const nlohmann::json::exception& ex) {
    Err e = Err::New(ex.what());
    // Bytes JSON cannot carry are shown as replacement characters in the log line.
    log::Root().Error("cannot marshal error",
                      {{"error", e}, {"data", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
    ErrorJSON fallback{500, e.Text()};
    nlohmann::json j = fallback;
    Data(w, 500, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  Data(w, status, std::move(body));
}
}  // namespace

void JSON(http::ResponseWriter& w, const nlohmann::json& value) { Encode(w, value, 200); }

void JSON(http::ResponseWriter& w, const ErrorJSON& e) {
  nlohmann::json j = e;
  Encode(w, j, e.Code);
}

void Error(http::ResponseWriter& w, const errors::Error& e, int status) {
  std::string body;
  try {
    body = e.ToJSON();
  } catch (const nlohmann::json::exception& ex) {
    log::Root().Error("Failed to reply error: cannot marshal error",
                      {{"error", Err::New(ex.what())}, {"data", e.Text()}});
    w.WriteHeader(500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (Err err = w.Write(body)) {
    log::Root().Error("Failed to write error response body", {{"error", err}});
  }
}

void Fail(http::ResponseWriter& w, const log::Logger& lg, std::string_view line, log::Logger::Fields fields, int status,
          std::string code, std::string_view message, const Err& cause, log::SourceLoc loc) {
  lg.Log(log::Level::Error, line, fields, loc);
  Error(w, errors::MakeError(std::move(code), message, cause), status);
}

}  // namespace sentrel::reply
