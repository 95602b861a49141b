#include "utils/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace velkin::utils {
namespace {

// Only the 2 MiB pages wholly inside the range; best effort.
void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void return_large_blocks_to_the_system() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  // An arena gives back the free top past this; at the default (128 KiB) a buffer of a few
  // hundred kilobytes, freed and asked for again by the next read, faulted in every time.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

void reserve_growing(std::string& text, std::size_t size) {
  if (size <= text.capacity()) return;
  const std::size_t doubled = std::max(size, 2 * text.capacity());
  if (doubled < kLargeBlockBytes) {
    text.reserve(doubled);
    return;
  }
  std::string bigger;
  bigger.reserve(std::max(size, 4 * text.capacity()));
  advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.append(text);
  text.swap(bigger);
}

}  // namespace velkin::utils
