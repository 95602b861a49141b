/*
 * Turns requests and outcomes into JSON records and back. The reading side checks a field's type
 * before taking its value and returns a text naming the first problem, so a malformed record
 * becomes an error result. The outcome builders clip long texts and lists while the record is
 * built, and `dump` then makes the text that is sent.
 */
#include "script_run/protocol.hpp"

#include <array>
#include <string_view>

namespace velkin::script_run::protocol {

namespace {

using json::Json;

tl::unexpected<std::string> fail(std::string message) { return tl::unexpected(std::move(message)); }

// Positions in both tables are the enums' numeric values: writing indexes by the enum and reading
// casts the index back. Reordering one side alone would silently change meanings; "checked", at
// index 3, reads back as the status with value 3.
constexpr std::array<std::string_view, 3> kActions = {"run", "check", "modules"};
constexpr std::array<std::string_view, 7> kStatuses = {"started", "finished", "refused", "checked", "modules", "failed",
                                                      "stopped"};

// An absent key arrives here as null and gives nullopt like any other non-string. The type test
// must come first, since `get_ref` throws on a mismatch.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, const Json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& text = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

// One item of the wrong type rejects the whole list; an empty list is valid.
tl::expected<std::vector<std::string>, std::string> strings(const Json& j, std::string_view key) {
  if (!j.is_array()) return fail("`" + std::string(key) + "` is not a list");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    if (!item.is_string()) return fail("`" + std::string(key) + "` holds a value that is not a text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Json Request::to_json() const {
  Json j = Json::object();
  j["action"] = kActions[static_cast<std::size_t>(action)];
  j["language"] = language_text(language);
  j["code"] = code;
  j["timeoutSeconds"] = timeout_seconds;
  j["safetyChecks"] = safety_checks;
  return j;
}

// `action` and `language` are required; the other fields have defaults, which apply only to an
// absent key. An explicit null is kept as null and fails the type check.
tl::expected<Request, std::string> Request::from_json(const Json& j) {
  if (!j.is_object()) return fail("the request is not an object");
  Request r;
  const auto action = index_of(kActions, j.value("action", Json()));
  if (!action) return fail("the request has no known `action`");
  r.action = static_cast<Action>(*action);
  const Json language = j.value("language", Json());
  if (language == "python") {
    r.language = ScriptLanguage::Python;
  } else if (language == "javascript") {
    r.language = ScriptLanguage::JavaScript;
  } else {
    return fail("the request has no known `language`");
  }
  const Json code = j.value("code", Json(""));
  if (!code.is_string()) return fail("the request's `code` is not a text");
  r.code = code.get<std::string>();
  // The default must be unsigned: a plain `Json(0)` is a signed number and would fail the next
  // check whenever the key is absent. That check also turns down -1 and 1.5.
  const Json timeout = j.value("timeoutSeconds", Json(std::uint64_t{0}));
  if (!timeout.is_number_unsigned()) return fail("the request's `timeoutSeconds` is not a whole number");
  r.timeout_seconds = timeout.get<std::uint64_t>();
  const Json safety = j.value("safetyChecks", Json(false));
  if (!safety.is_boolean()) return fail("the request's `safetyChecks` is not a boolean");
  r.safety_checks = safety.get<bool>();
  return r;
}

Outcome Outcome::started() {
  Outcome o;
  o.status = Status::Started;
  return o;
}

// Status 3 gives `success` false and no error text. `to_json` leaves `exit_status` out, so the
// number does not travel in the record.
Outcome Outcome::exited(int status) {
  Outcome o;
  o.status = Status::Finished;
  o.success = status == 0;
  o.exit_status = status;
  return o;
}

Outcome Outcome::finished(bool success, std::optional<std::string> error) {
  Outcome o;
  o.status = Status::Finished;
  o.success = success;
  if (!success) o.error = clip_report(error.value_or(""));
  return o;
}

// Meant for `Refused`, `Checked` and `Modules`, the statuses for which `to_json` writes `items`.
Outcome Outcome::list(Status status, std::vector<std::string> items) {
  Outcome o;
  o.status = status;
  o.items = clip_report(std::move(items));
  return o;
}

Outcome Outcome::failed(std::string error) {
  Outcome o;
  o.status = Status::Failed;
  o.error = clip_report(std::move(error));
  return o;
}

Outcome Outcome::stopped(std::string reason) {
  Outcome o = failed(std::move(reason));
  o.status = Status::Stopped;
  return o;
}

Json Outcome::to_json() const {
  Json j = Json::object();
  j["status"] = kStatuses[static_cast<std::size_t>(status)];
  switch (status) {
    case Status::Started: break;
    case Status::Finished:
      j["success"] = success;
      if (!success) j["error"] = error.value_or("");
      break;
    case Status::Refused:
    case Status::Checked:
    case Status::Modules: j["items"] = items; break;
    case Status::Failed:
    case Status::Stopped: j["error"] = error.value_or(""); break;
  }
  return j;
}

tl::expected<Outcome, std::string> Outcome::from_json(const Json& j) {
  if (!j.is_object()) return fail("the outcome is not an object");
  const auto status = index_of(kStatuses, j.value("status", Json()));
  if (!status) return fail("the outcome has no known `status`");
  Outcome o;
  o.status = static_cast<Status>(*status);
  // Checked before the status is looked at, so an `error` of the wrong type spoils even a
  // `Started` record.
  const Json error = j.value("error", Json());
  if (!error.is_null() && !error.is_string()) return fail("the outcome's `error` is not a text");
  switch (o.status) {
    case Status::Started: break;
    case Status::Finished: {
      const Json success = j.value("success", Json());
      if (!success.is_boolean()) return fail("the outcome's `success` is not a boolean");
      o.success = success.get<bool>();
      if (!o.success) o.error = error.is_string() ? error.get<std::string>() : std::string();
      break;
    }
    case Status::Refused:
    case Status::Checked:
    case Status::Modules: {
      auto items = strings(j.value("items", Json()), "items");
      if (!items) return tl::unexpected(std::move(items.error()));
      o.items = std::move(*items);
      break;
    }
    case Status::Failed:
    case Status::Stopped: o.error = error.is_string() ? error.get<std::string>() : std::string(); break;
  }
  return o;
}

std::string clip_report(std::string text) {
  if (text.size() <= kMaxReportBytes) return text;
  // `text[cut]` is the first byte to drop. If it is a continuation byte, the cut falls inside a
  // character, so it moves back to the lead byte and the character goes whole: a two-byte one
  // starting at limit - 1 is dropped entirely. The mark comes on top of the limit.
  std::size_t cut = kMaxReportBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kTruncationMark;
  return text;
}

// The limit covers all items together, and the first one that does not fit ends the list, even if
// later ones would. With a limit of 10 and sizes 6, 3, 4, the third would make 13, so two stay and
// the second gets the mark.
std::vector<std::string> clip_report(std::vector<std::string> items) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (total + items[i].size() <= kMaxReportBytes) {
      total += items[i].size();
      continue;
    }
    // A first item over the limit by itself is clipped rather than dropped, and `i = 1` makes the
    // resize below keep it.
    if (i == 0) {
      items[0] = clip_report(std::move(items[0]));
      i = 1;
    } else {
      items[i - 1] += kTruncationMark;
    }
    items.resize(i);
    break;
  }
  return items;
}

// Compact output on one line. Bytes that are not valid UTF-8 become U+FFFD; the default handler
// would throw on them.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace velkin::script_run::protocol
