#pragma once
// Server-sent events: the incremental reader (WHATWG event-stream rules) and the writer.
//
// Reader: feed it bytes as they arrive, in pieces of any size (a piece may end inside a
// line or inside a multi-byte character); it calls back once per dispatched event. Lines
// end in CR, LF or CRLF (a CR at a piece's end waits for the next piece); `field: value`
// with one leading blank stripped; `data` lines are joined with LF; a blank line
// dispatches; a line starting with ":" is a comment; an event without `event:` is
// "message"; an event with no data is not dispatched; `id` sets the last event id (one
// holding NUL is ignored) and `retry` a reconnection time (digits only). A leading BOM is
// dropped. The buffer of an unfinished line is bounded, and so is the data of an event
// still being read: past `max_line_bytes` the reader fails for good. An event still open
// when the stream ends is never dispatched (there is no flush).
//
// `id` takes effect when the event ends: the event carries it, and last_event_id() shows
// it from then on, also when that event had no data and was not dispatched.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::net {

struct SseEvent {
  std::string type = "message";
  std::string data;
  std::string last_event_id;  // the stream's last event id when this event was dispatched
};

class SseReader {
 public:
  using OnEvent = std::function<void(SseEvent)>;

  explicit SseReader(OnEvent on_event, std::size_t max_line_bytes = 4 * 1024 * 1024);

  // False once a line passed the bound (and ever after); nothing is dispatched then.
  bool feed(std::string_view bytes);

  const std::string& last_event_id() const { return last_event_id_; }
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  void scan(std::string_view bytes);
  void gathered_line();  // the line in pending_
  void line(std::string_view line);
  void dispatch();
  void fail();

  OnEvent on_event_;
  std::size_t max_line_bytes_;
  std::string pending_;
  bool after_cr_ = false;
  bool started_ = false;
  bool failed_ = false;
  std::string type_;
  std::string data_;
  std::string id_buffer_;
  std::string last_event_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

// One event in wire form: optional `event:` line, one `data:` line per line of `data`
// (split at CR, LF and CRLF alike), then a blank line. Line breaks in `type` are dropped,
// so no input can end the event early or forge a field.
std::string format_sse_event(std::string_view type, std::string_view data);
// A comment line, for keep-alives (one ":" line per line of `text`); never dispatches.
std::string format_sse_comment(std::string_view text);

}  // namespace velkin::net
