// Icon-family bytes from the fuzzer: the container, the run-length decoder and the PNG path
// must return, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "system/os/macos/icns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkin::system::os::macos;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)icns_to_png(bytes);
  (void)unpack_icns_rle(bytes, 128 * 128, 3);
  if (size >= 8) {
    // The element data alone as a PNG of each size the table knows.
    const std::string_view body = std::string_view(bytes).substr(8);
    for (std::uint32_t side : {128u, 256u}) (void)decode_png(body, side, side);
  }
  return 0;
}
