/*
 * Converts a PromptTemplate to JSON and back. The writer and the decoder list the same eight keys,
 * so a field added to one must be added to the other for a round trip to keep it.
 */
#include "llm/prompt_template.hpp"

namespace velkin::llm {

json::Json PromptTemplate::to_json() const {
  json::Json out = json::Json::object();
  out["id"] = id;
  out["name"] = name;
  out["description"] = description;
  // The key differs from the member name because `template` is a reserved word in C++.
  out["template"] = template_text;
  out["variables"] = variables;
  out["category"] = category;
  out["enabled"] = enabled;
  out["isDefault"] = is_default;
  return out;
}

}  // namespace velkin::llm

namespace velkin::json {

tl::expected<llm::PromptTemplate, Error> Decoder<llm::PromptTemplate>::decode(const Value& v) {
  using T = llm::PromptTemplate;
  // Built once, on the first decode, and reused by later calls.
  static const auto record = Record<T>("struct PromptTemplate")
                                 .required("id", &T::id)
                                 .required("name", &T::name)
                                 .required("description", &T::description)
                                 .required("template", &T::template_text)
                                 .required("variables", &T::variables)
                                 .required("category", &T::category)
                                 .required("enabled", &T::enabled)
                                 .required("isDefault", &T::is_default);
  return record.read(v);
}

}  // namespace velkin::json
