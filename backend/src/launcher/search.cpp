#include "launcher/search.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "llm/suggest.hpp"
#include "utils/logging.hpp"
#include "utils/unicode.hpp"

namespace velkin::launcher {

namespace {

bool is_separator(char32_t c) { return c == '-' || c == '.' || c == '_' || utils::is_white_space(c); }

// The words of `text` as views into it (every word is a contiguous part of the text).
void split_words(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;
  bool previous_lower = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = utils::next_code_point(text, pos);
    if (is_separator(c)) {
      if (start != kNone) out.push_back(text.substr(start, at - start));
      start = kNone;
      previous_lower = false;
      continue;
    }
    if (start != kNone && previous_lower && utils::is_uppercase(c)) {
      out.push_back(text.substr(start, at - start));
      start = at;
      previous_lower = false;
      continue;
    }
    if (start == kNone) start = at;
    previous_lower = utils::is_lowercase(c);
  }
  if (start != kNone) out.push_back(text.substr(start));
}

// What a byte is to the splitting of ASCII names (the separators, cases as is_separator,
// utils::is_uppercase and utils::is_lowercase have them for ASCII).
enum class ByteKind : std::uint8_t { Other, Separator, Upper, Lower, NotAscii };
constexpr std::array<ByteKind, 256> kByteKinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      kinds[c] = ByteKind::NotAscii;
    } else if (c == '-' || c == '.' || c == '_' || c == ' ' || (c >= '\t' && c <= '\r')) {
      kinds[c] = ByteKind::Separator;
    } else if (c >= 'A' && c <= 'Z') {
      kinds[c] = ByteKind::Upper;
    } else if (c >= 'a' && c <= 'z') {
      kinds[c] = ByteKind::Lower;
    }
  }
  return kinds;
}();

std::string_view initial(std::string_view word) {
  std::size_t end = 0;
  utils::next_code_point(word, end);
  return word.substr(0, end);
}

// Everything one search needs per query, and buffers reused from tool to tool.
class Matcher {
 public:
  explicit Matcher(std::string_view lowered_query)
      : query_(lowered_query),
        query_chars_(utils::code_point_count(lowered_query)),
        query_ascii_(utils::is_ascii(lowered_query)) {}

  bool full_acronym(const std::vector<std::string_view>& words) {
    return initials_equal(words, 0, words.size());
  }

  bool partial_acronym(const std::vector<std::string_view>& words) {
    const std::size_t k = query_chars_;
    if (k == 0 || k >= words.size()) return false;
    for (std::size_t s = 0; s + k <= words.size(); ++s) {
      if (initials_equal(words, s, k)) return true;
    }
    return false;
  }

  bool word_exact(const std::vector<std::string_view>& words) {
    return std::any_of(words.begin(), words.end(), [this](std::string_view w) { return lower_equals(w); });
  }

  // Whether one of the six rules holds; `description` null when the tool has none.
  bool matches(std::string_view name, const std::string* description) {
    if (query_ascii_) {
      if (auto answer = matches_ascii(name, description)) return *answer;
    }
    utils::to_lower_into(name, lowered_);
    if (lowered_ == query_) return true;
    split_words(name, words_);
    if (full_acronym(words_) || partial_acronym(words_) || word_exact(words_)) return true;
    if (lowered_.find(query_) != std::string::npos) return true;
    if (description == nullptr) return false;
    utils::to_lower_into(*description, lowered_);
    return lowered_.find(query_) != std::string::npos;
  }

 private:
  static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  // Whether the ASCII `text`, lower-cased, contains the query (ASCII too).
  bool ascii_contains(std::string_view text) const {
    if (query_.size() > text.size()) return false;
    if (query_.empty()) return true;
    const char first = query_[0];
    const char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    return ascii_match_at(text, first) || (upper != first && ascii_match_at(text, upper));
  }

  // Whether the query matches `text` at some place where the byte `start` (its first
  // letter in one case) stands.
  bool ascii_match_at(std::string_view text, char start) const {
    const char* at = text.data();
    const char* const end = text.data() + (text.size() - query_.size()) + 1;  // past the last place to begin
    while ((at = static_cast<const char*>(std::memchr(at, start, static_cast<std::size_t>(end - at)))) != nullptr) {
      if (std::equal(query_.begin() + 1, query_.end(), at + 1, [](char q, char t) { return ascii_lower(t) == q; })) {
        return true;
      }
      ++at;
    }
    return false;
  }

  // The rules for an ASCII name and query, in one pass over the name; none when the name
  // is not ASCII. ASCII lower-cases byte by byte without context, so a name that equals the
  // query (rule 1) or has a word that does (rule 4) contains it (rule 5), and rules 2 and 3
  // together hold when the query is a run of the name's lower-cased word initials.
  std::optional<bool> matches_ascii(std::string_view name, const std::string* description) {
    initials_.clear();
    bool in_word = false;
    bool previous_lower = false;
    for (const char ch : name) {
      const auto kind = kByteKinds[static_cast<unsigned char>(ch)];
      if (kind == ByteKind::NotAscii) return std::nullopt;
      if (kind == ByteKind::Separator) {
        in_word = previous_lower = false;
        continue;
      }
      if (!in_word || (previous_lower && kind == ByteKind::Upper)) initials_.push_back(ascii_lower(ch));
      in_word = true;
      previous_lower = kind == ByteKind::Lower;
    }
    if (ascii_contains(name)) return true;
    if (!query_.empty() && initials_.find(query_) != std::string::npos) return true;
    if (description == nullptr) return false;
    if (utils::is_ascii(*description)) return ascii_contains(*description);
    utils::to_lower_into(*description, lowered_);
    return lowered_.find(query_) != std::string::npos;
  }

  // Whether `text` lower-cased equals the query.
  bool lower_equals(std::string_view text) {
    if (utils::is_ascii(text)) {
      // ASCII lower-cases to ASCII of the same length, byte by byte.
      if (!query_ascii_ || text.size() != query_.size()) return false;
      return std::equal(text.begin(), text.end(), query_.begin(), [](char t, char q) { return ascii_lower(t) == q; });
    }
    utils::to_lower_into(text, scratch_);
    return scratch_ == query_;
  }

  // Whether the initials of words [from, from + count), joined and lower-cased, equal the query.
  bool initials_equal(const std::vector<std::string_view>& words, std::size_t from, std::size_t count) {
    joined_.clear();
    for (std::size_t i = from; i < from + count; ++i) joined_ += initial(words[i]);
    return lower_equals(joined_);
  }

  std::string query_;
  std::size_t query_chars_;
  bool query_ascii_;
  std::string lowered_;
  std::string scratch_;
  std::string joined_;
  std::string initials_;
  std::vector<std::string_view> words_;
};

std::vector<std::string_view> words_of(std::string_view name) {
  std::vector<std::string_view> words;
  split_words(name, words);
  return words;
}

}  // namespace

std::vector<std::string> split_into_words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto w : words_of(text)) out.emplace_back(w);
  return out;
}

bool matches_full_acronym(std::string_view name, std::string_view lowered_query) {
  return Matcher(lowered_query).full_acronym(words_of(name));
}

bool matches_partial_acronym(std::string_view name, std::string_view lowered_query) {
  return Matcher(lowered_query).partial_acronym(words_of(name));
}

bool matches_word_exact(std::string_view name, std::string_view lowered_query) {
  return Matcher(lowered_query).word_exact(words_of(name));
}

std::vector<UITool> search_based_suggestions(const std::vector<mcp::MCPServer>& servers, std::string_view query,
                                             std::size_t max_results) {
  Matcher matcher(utils::to_lower(query));
  std::vector<UITool> found;
  for (const auto& server : servers) {
    if (found.size() >= max_results) break;
    for (const auto& tool : server.state.available_tools) {
      if (found.size() >= max_results) break;
      const auto* name = llm::mcp_tool_name(tool);
      if (name == nullptr) continue;
      if (matcher.matches(*name, llm::mcp_tool_description(tool))) found.push_back(convert_mcp_tool_to_ui_tool(tool, server));
    }
  }
  LOG_DEBUG("Search found {} tools", found.size());
  return found;
}

}  // namespace velkin::launcher
