#pragma once
// The local tool search: what answers a suggestion request when no model can.
//
// The query is the user's text as typed (not trimmed), lower-cased. The servers of the
// snapshot are visited in order and their cached tools in stored order; the scan stops as
// soon as `max_results` tools were found. A tool is listed when the first of these holds:
//   1. its lower-cased name equals the query
//   2. the initials of all words of its name, lower-cased, equal the query
//   3. the initials of some run of consecutive words, as many words as the query has
//      characters (fewer than the name has words), lower-cased, equal the query
//   4. some word of its name, lower-cased, equals the query
//   5. its lower-cased name contains the query
//   6. it has a description and its lower-cased description contains the query
// Entries come back in scan order as `convert_mcp_tool_to_ui_tool` makes them, without
// ranking or removal of duplicates. A cached tool whose "name" is not a string is skipped.
//
// Lower-casing is the full Unicode mapping of the root locale (utils/unicode.hpp);
// characters are code points. Words: white space (Unicode), "-", "." and "_" separate
// words and are dropped; an upper-case letter right after a lower-case one starts a new
// word, so "getURLPath" is get, URLPath and "JSONDataReader" is JSONData, Reader; digits
// and other uncased characters never start one. Words are never empty.
//
// Pure functions over the caller's snapshot; no lock, no shared state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/types.hpp"
#include "mcp/types.hpp"

namespace velkin::launcher {

inline constexpr std::size_t kDefaultSearchResults = 8;

std::vector<UITool> search_based_suggestions(const std::vector<mcp::MCPServer>& servers, std::string_view query,
                                             std::size_t max_results);

std::vector<std::string> split_into_words(std::string_view text);

// `lowered_query` is the query already lower-cased; `name` keeps its letter case.
bool matches_full_acronym(std::string_view name, std::string_view lowered_query);
bool matches_partial_acronym(std::string_view name, std::string_view lowered_query);
bool matches_word_exact(std::string_view name, std::string_view lowered_query);

}  // namespace velkin::launcher
