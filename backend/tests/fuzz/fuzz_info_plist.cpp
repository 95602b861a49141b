// Property-list bytes from the fuzzer: every encoding's reader must return, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "system/os/macos/info_plist.hpp"
#include "system/os/macos/plist_forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkin::system::os::macos;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_info_plist(bytes);
  // The two readers of our own, also on input the dispatch would hand to the other ones.
  (void)detail::parse_openstep_plist(bytes);
  (void)detail::xml_top_level_keys(bytes);
  return 0;
}
