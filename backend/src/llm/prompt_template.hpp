#pragma once
// A user's own prompt template, kept by the settings store and exchanged with the page.

#include <string>
#include <vector>

#include "utils/json/decode.hpp"

namespace velkin::llm {

struct PromptTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string template_text;  // JSON key "template"
  std::vector<std::string> variables;
  std::string category;  // free text, never parsed
  bool enabled = false;
  bool is_default = false;

  json::Json to_json() const;
  friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;
};

}  // namespace velkin::llm

template <>
struct velkin::json::Decoder<velkin::llm::PromptTemplate> {
  static tl::expected<velkin::llm::PromptTemplate, Error> decode(const Value& v);
};
