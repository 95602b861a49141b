/*
 * Extracts three string values from a property list by detecting its encoding and handing it to
 * the matching reader. Binary and XML input passes a separate scan before libplist builds a tree,
 * and one function then walks either tree; the text form has its own reader. The scans must come
 * first because they bound the nesting that libplist recurses into. The result holds copies, so
 * nothing refers to the tree once it is freed.
 */
#include "system/os/macos/info_plist.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <plist/plist.h>

#include "system/os/macos/bounded_file.hpp"
#include "system/os/macos/plist_forms.hpp"

namespace velkin::system::os::macos {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::array<std::string_view, 3> kKeys = {kIconFileKey, kShortVersionKey, kVersionKey};

std::optional<std::string>* slot_for(InfoPlist& out, std::string_view key) {
  if (key == kIconFileKey) return &out.icon_file;
  if (key == kShortVersionKey) return &out.short_version;
  if (key == kVersionKey) return &out.version;
  return nullptr;
}

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The dictionary iterator is plain heap memory owned by the caller, hence std::free rather than
// plist_free, which is for nodes.
struct CFree {
  void operator()(void* p) const { std::free(p); }
};

// Walks the top-level dictionary libplist built. Duplicates survive in its binary reader's
// dictionaries, so they are caught here for that form. Keys are only compared, never copied
// out: libplist 2.2 asserts (and aborts the process) in plist_get_key_val, which
// plist_dict_next_item calls for the key, when a binary list's key holds a NUL byte.
std::optional<InfoPlist> from_libplist(plist_t root) {
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  InfoPlist out;
  plist_dict_iter raw_iter = nullptr;
  plist_dict_new_iter(root, &raw_iter);
  std::unique_ptr<void, CFree> iter(raw_iter);
  if (!iter) return std::nullopt;
  for (;;) {
    plist_t value = nullptr;
    plist_dict_next_item(root, iter.get(), nullptr, &value);
    if (value == nullptr) break;
    const plist_t key = plist_dict_item_get_key(value);
    if (key == nullptr || plist_get_node_type(key) != PLIST_KEY) return std::nullopt;
    std::optional<std::string>* slot = nullptr;
    for (auto name : kKeys) {
      // data() can serve as a C string because these views cover whole string literals, which end
      // in NUL.
      if (plist_key_val_compare(key, name.data()) == 0) slot = slot_for(out, name);
    }
    if (slot == nullptr) continue;
    // An empty string still fills its slot, so a second occurrence is refused even after an empty
    // first one.
    if (slot->has_value() || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    // The pointer refers into the node, so the text is copied, with its length, before the tree
    // goes away.
    const char* text = plist_get_string_ptr(value, &length);
    *slot = text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(length));
  }
  return out;
}

bool has_duplicate_key(const std::vector<std::string>& keys) {
  for (auto wanted : kKeys) {
    int seen = 0;
    for (const auto& k : keys) seen += (k == wanted);
    if (seen > 1) return true;
  }
  return false;
}

}  // namespace

std::optional<InfoPlist> parse_info_plist(const std::string& content) {
  if (content.size() > kMaxInfoPlistBytes) return std::nullopt;
  const auto size = static_cast<std::uint32_t>(content.size());
  std::string_view view(content);

  if (view.starts_with(kBinaryMagic)) {
    if (!detail::binary_plist_within_limits(view)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_bin(content.data(), size, &root);
    // Frees the tree only after from_libplist has built its result. A null root is left alone by
    // unique_ptr and rejected by from_libplist.
    PlistPtr owner(root);
    return from_libplist(root);
  }

  std::string_view body = view.starts_with(kUtf8Bom) ? view.substr(kUtf8Bom.size()) : view;
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '<') {
    // Scanned first: the scan also bounds the nesting that libplist's recursion meets.
    auto keys = detail::xml_top_level_keys(body);
    if (!keys || has_duplicate_key(*keys)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_xml(body.data(), static_cast<std::uint32_t>(body.size()), &root);
    PlistPtr owner(root);
    return from_libplist(root);
  }
  // Empty or all-blank content also lands here and fails for want of an opening brace.
  return detail::parse_openstep_plist(body);
}

std::optional<InfoPlist> read_info_plist(const std::filesystem::path& path) {
  auto content = read_regular_file(path, kMaxInfoPlistBytes);
  if (!content) return std::nullopt;
  return parse_info_plist(*content);
}

}  // namespace velkin::system::os::macos
