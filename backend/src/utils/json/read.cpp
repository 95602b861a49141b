#include "utils/json/read.hpp"

#include <deque>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/redact.hpp"

namespace velkin::json {

namespace {

// "[json.exception.out_of_range.406] number overflow parsing '<token>'" names the number;
// a long one is clipped, so a 100 kB integer makes a short message.
std::string out_of_range_message(std::string_view what) {
  std::string_view number = "a number";
  const auto open = what.find('\'');
  const auto close = what.rfind('\'');
  if (open != std::string_view::npos && close > open) number = what.substr(open + 1, close - open - 1);
  return fmt::format("JSON number {} is beyond the range of a double (±1.8e308)", utils::clip_for_log(number, 40));
}

// Builds the tree from nlohmann's SAX events with the result `Json::parse` gives: members
// in text order, a repeated key in its first place with its last value. nlohmann's own
// builder finds each key by a linear scan of the object, and grows the object's vector of
// `pair<const string, Json>`, which cannot be moved and so is copied, subtrees and all, at
// every growth. Here the members of an open object gather in a vector that moves, with a
// search tree over their keys once there are more than a few, and enter the object in one
// go when it closes. A tree, not a hash set: keys chosen to collide cannot make it slow.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() { return value(nullptr); }
  bool boolean(bool b) { return value(b); }
  bool number_integer(Json::number_integer_t n) { return value(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return value(n); }
  bool number_float(Json::number_float_t f, const Json::string_t&) { return value(f); }
  bool string(Json::string_t& s) { return value(std::move(s)); }
  bool binary(Json::binary_t& b) { return value(std::move(b)); }

  bool start_object(std::size_t) {
    Json* object = place(Json::value_t::object);
    if (depth_ == members_.size()) members_.emplace_back();
    open_.push_back({object, &members_[depth_++]});
    return true;
  }
  bool key(Json::string_t& k) {
    target_ = &open_.back().members->add(std::move(k));
    return true;
  }
  bool end_object() {
    open_.back().members->move_into(open_.back().container->get_ref<Json::object_t&>());
    --depth_;
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({place(Json::value_t::array), nullptr});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = ReadError{ReadError::Kind::NotJson, fmt::format("not valid JSON: {}", e.what())};
    // A number past a double's range (1e400, a 400-digit integer): the parser's text names it.
    if (dynamic_cast<const Json::out_of_range*>(&e) != nullptr) {
      error_ = ReadError{ReadError::Kind::OutOfRange, out_of_range_message(e.what())};
    }
    return false;
  }
  ReadError& error() { return error_; }

 private:
  // The members of one open object; reused from object to object, and kept at one address
  // (a deque grown at its end) for the tree's view of them.
  class Members {
   public:
    Members() : index_(KeyLess{&list_}) {}
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    // Where the value of `key` goes: a new member, or the one already under that key.
    Json& add(std::string&& key) {
      if (list_.size() < kScanned) {
        for (auto& [k, v] : list_) {
          if (k == key) return v;
        }
        return list_.emplace_back(std::move(key), Json()).second;
      }
      if (index_.empty()) {
        for (std::size_t i = 0; i < list_.size(); ++i) index_.insert(i);
      }
      list_.emplace_back(std::move(key), Json());
      const auto [at, added] = index_.insert(list_.size() - 1);
      if (!added) list_.pop_back();
      return list_[*at].second;
    }

    void move_into(Json::object_t& object) {
      object.reserve(list_.size());
      for (auto& [k, v] : list_) object.emplace_back(std::move(k), std::move(v));
      list_.clear();
      index_.clear();
    }

   private:
    // Up to this many members, a scan finds a key faster than the tree.
    static constexpr std::size_t kScanned = 16;
    using List = std::vector<std::pair<std::string, Json>>;
    // Orders positions in `list` by their keys.
    struct KeyLess {
      const List* list;
      bool operator()(std::size_t a, std::size_t b) const { return (*list)[a].first < (*list)[b].first; }
    };

    List list_;
    std::set<std::size_t, KeyLess> index_;  // every position, once past kScanned members
  };

  struct Open {
    Json* container;
    Members* members;  // null for an array
  };

  // Puts `v` where the text has it, and returns where it now is. The containers open
  // around it do not grow while it is open, so the address holds until it closes.
  template <typename V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    if (open_.back().members == nullptr) {
      auto& array = open_.back().container->get_ref<Json::array_t&>();
      return &array.emplace_back(std::forward<V>(v));
    }
    *target_ = Json(std::forward<V>(v));
    return target_;
  }
  template <typename V>
  bool value(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  Json& root_;
  std::vector<Open> open_;
  std::deque<Members> members_;
  std::size_t depth_ = 0;  // members_ in use, one per open object
  Json* target_ = nullptr;  // the value of the last key read
  ReadError error_{ReadError::Kind::NotJson, "not valid JSON"};
};

}  // namespace

std::size_t nesting_depth(std::string_view text, std::size_t stop_at) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_at) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

tl::expected<Json, ReadError> read_json(std::string_view text, ReadLimits limits) {
  if (text.size() > limits.max_bytes) {
    return tl::unexpected(ReadError{ReadError::Kind::TooLarge,
                                    fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(),
                                                limits.max_bytes)});
  }
  if (nesting_depth(text, limits.max_depth) > limits.max_depth) {
    return tl::unexpected(
        ReadError{ReadError::Kind::TooDeep, fmt::format("JSON nested deeper than {} levels", limits.max_depth)});
  }
  // nlohmann's parser is iterative; only walks over the finished tree recurse.
  Json root;
  TreeBuilder builder(root);
  try {
    if (!Json::sax_parse(text, &builder)) return tl::unexpected(std::move(builder.error()));
  } catch (const Json::exception& e) {  // errors come through parse_error; this keeps the promise of no exception
    return tl::unexpected(ReadError{ReadError::Kind::NotJson, fmt::format("not valid JSON: {}", e.what())});
  }
  return root;
}

}  // namespace velkin::json
