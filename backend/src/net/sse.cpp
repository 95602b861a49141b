#include "net/sse.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "utils/memory.hpp"

namespace velkin::net {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A line gathered over this is not copied into the event but moved there, and its buffer
// is not kept for the lines after it.
constexpr std::size_t kLongLineBytes = 64 * 1024;

// The first CR or LF: two memchr scans, the second only up to where the first stopped.
std::size_t find_break(std::string_view s) {
  const auto lf = s.find('\n');
  const auto cr = s.substr(0, lf).find('\r');
  return cr != std::string_view::npos ? cr : lf;
}

// Calls `f` with each line of `text`, split at CR, LF and CRLF; a text without a break is
// one line, and so is the empty text.
template <class F>
void for_each_line(std::string_view text, F f) {
  for (;;) {
    const auto brk = text.find_first_of("\r\n");
    if (brk == std::string_view::npos) {
      f(text);
      return;
    }
    f(text.substr(0, brk));
    const bool crlf = text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n';
    text.remove_prefix(brk + (crlf ? 2 : 1));
  }
}

}  // namespace

SseReader::SseReader(OnEvent on_event, std::size_t max_line_bytes)
    : on_event_(std::move(on_event)), max_line_bytes_(max_line_bytes) {}

bool SseReader::feed(std::string_view bytes) {
  if (failed_) return false;
  if (!started_) {
    // Hold the first bytes until they show whether a BOM leads.
    pending_.append(bytes);
    const std::size_t n = std::min(pending_.size(), kBom.size());
    if (pending_.compare(0, n, kBom.substr(0, n)) == 0 && n < kBom.size()) return true;
    started_ = true;
    std::string head = std::exchange(pending_, {});
    std::string_view rest = head;
    if (rest.substr(0, kBom.size()) == kBom) rest.remove_prefix(kBom.size());
    scan(rest);
    return !failed_;
  }
  scan(bytes);
  return !failed_;
}

void SseReader::scan(std::string_view s) {
  if (after_cr_ && !s.empty()) {
    if (s.front() == '\n') s.remove_prefix(1);
    after_cr_ = false;
  }
  while (!s.empty() && !failed_) {
    const auto brk = find_break(s);
    if (brk == std::string_view::npos) {
      if (pending_.size() + s.size() > max_line_bytes_) return fail();
      utils::reserve_growing(pending_, pending_.size() + s.size());
      pending_.append(s);
      return;
    }
    if (pending_.size() + brk > max_line_bytes_) return fail();
    if (pending_.empty()) {
      line(s.substr(0, brk));
    } else {
      utils::reserve_growing(pending_, pending_.size() + brk);
      pending_.append(s.substr(0, brk));
      gathered_line();
    }
    if (s[brk] == '\r') {
      if (brk + 1 == s.size()) {
        after_cr_ = true;  // an LF may open the next piece
        return;
      }
      if (s[brk + 1] == '\n') s.remove_prefix(1);
    }
    s.remove_prefix(brk + 1);
  }
}

void SseReader::gathered_line() {
  constexpr std::string_view kData = "data:";
  if (pending_.size() <= kLongLineBytes) {
    line(pending_);
    pending_.clear();
    return;
  }
  // Mostly one `data` line of a large message (a tool list): its buffer becomes the data.
  if (data_.empty() && std::string_view(pending_).substr(0, kData.size()) == kData) {
    pending_.erase(0, pending_[kData.size()] == ' ' ? kData.size() + 1 : kData.size());
    if (pending_.size() + 1 > max_line_bytes_) return fail();
    pending_.push_back('\n');
    data_ = std::exchange(pending_, {});
    return;
  }
  line(pending_);
  pending_ = {};
}

void SseReader::line(std::string_view l) {
  if (l.empty()) return dispatch();
  if (l.front() == ':') return;

  std::string_view field = l;
  std::string_view value;
  if (const auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (field == "event") {
    type_.assign(value);
  } else if (field == "data") {
    if (data_.size() + value.size() + 1 > max_line_bytes_) return fail();
    data_.append(value).push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_buffer_.assign(value);
  } else if (field == "retry") {
    std::chrono::milliseconds::rep ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // from_chars takes a leading "-"; the rule is digits only, and huge values are dropped.
    if (!value.empty() && value.front() != '-' && ec == std::errc() && end == value.data() + value.size()) {
      retry_ = std::chrono::milliseconds(ms);
    }
  }
}

void SseReader::dispatch() {
  last_event_id_ = id_buffer_;
  std::string type = std::exchange(type_, {});
  std::string data = std::exchange(data_, {});
  if (data.empty()) return;
  data.pop_back();  // the LF after the last data line
  SseEvent event;
  if (!type.empty()) event.type = std::move(type);
  event.data = std::move(data);
  event.last_event_id = last_event_id_;
  on_event_(std::move(event));
}

void SseReader::fail() {
  failed_ = true;
  pending_ = {};
  data_ = {};
  type_.clear();
}

std::string format_sse_event(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(type.size() + data.size() + 16);
  if (!type.empty()) {
    out.append("event: ");
    std::copy_if(type.begin(), type.end(), std::back_inserter(out), [](char c) { return c != '\r' && c != '\n'; });
    out.push_back('\n');
  }
  for_each_line(data, [&out](std::string_view l) { out.append("data: ").append(l).push_back('\n'); });
  out.push_back('\n');
  return out;
}

std::string format_sse_comment(std::string_view text) {
  std::string out;
  for_each_line(text, [&out](std::string_view l) {
    out.push_back(':');
    if (!l.empty()) out.append(" ").append(l);
    out.push_back('\n');
  });
  return out;
}

}  // namespace velkin::net
