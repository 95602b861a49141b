#include "utils/memory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkin::utils {
namespace {

TEST(ReserveGrowing, KeepsTheTextAndMakesTheRoom) {
  struct Case {
    std::size_t length;
    std::size_t size;
  };
  for (const Case c : {Case{0, 10}, Case{5, 100}, Case{1000, 500}, Case{100000, 3 * kLargeBlockBytes},
                       Case{kLargeBlockBytes, kLargeBlockBytes + 1}}) {
    std::string text(c.length, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::string before = text;
    const std::size_t capacity = text.capacity();
    reserve_growing(text, c.size);
    EXPECT_EQ(text, before) << c.length << " to " << c.size;
    EXPECT_GE(text.capacity(), c.size) << c.length << " to " << c.size;
    if (c.size <= capacity) {
      EXPECT_EQ(text.capacity(), capacity) << "it had the room";
    } else {
      EXPECT_GE(text.capacity(), 2 * capacity) << "grows as appending would";
    }
  }
}

}  // namespace
}  // namespace velkin::utils
