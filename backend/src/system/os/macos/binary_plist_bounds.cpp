/*
 * Measures how deep a binary property list nests and how many nodes it would expand to, without
 * building it. within_limits checks the trailer and sizes the per-object state, then visit walks
 * depth first from the top object. Each finished object keeps its height and node count, so a
 * further reference to it is charged in full without walking it again. The running total is never
 * reset, so one Outline serves one check.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "system/os/macos/plist_forms.hpp"

namespace velkin::system::os::macos::detail {

namespace {

constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kHeaderSize = 8;  // "bplist00"

class Outline {
 public:
  explicit Outline(std::string_view bytes) : bytes_(bytes) {}

  bool within_limits() {
    if (bytes_.size() < kHeaderSize + kTrailerSize) return false;
    const std::size_t trailer = bytes_.size() - kTrailerSize;
    offset_size_ = byte(trailer + 6);
    ref_size_ = byte(trailer + 7);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return false;
    const std::uint64_t count = be(trailer + 8, 8);
    const std::uint64_t top = be(trailer + 16, 8);
    const std::uint64_t table = be(trailer + 24, 8);
    if (count == 0 || top >= count || table < kHeaderSize || table > trailer) return false;
    // Bounds the table by the bytes present before the state vector is allocated, dividing so that
    // nothing can overflow. With the table at 100, the trailer at 108 and 2-byte offsets, at most
    // 4 objects pass.
    if (count > (trailer - table) / offset_size_) return false;
    table_ = static_cast<std::size_t>(table);
    state_.assign(static_cast<std::size_t>(count), State{});
    return visit(static_cast<std::size_t>(top), 0);
  }

 private:
  struct State {
    enum : std::uint8_t { Unvisited, Open, Done } mark = Unvisited;
    std::uint8_t height = 0;  // containers on the longest way down, this one included
    std::uint32_t nodes = 0;  // what libplist builds for it, every reference expanded
  };

  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
  // Big-endian: bytes 01 02 give 258. There is no range check here, so callers must have
  // established that `width` bytes exist at `at`, and `width` is at most 8.
  std::uint64_t be(std::size_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | byte(at + i);
    return v;
  }

  // Visits object `index` below `above` containers; false past a limit or on a malformed
  // object. Recursion is at most kMaxPlistNesting deep, and every object is read once.
  bool visit(std::size_t index, int above) {
    State& st = state_[index];
    if (st.mark == State::Open) return false;  // a cycle
    // A shared object may turn up deeper than at its first visit, so its height is tested against
    // the new position. Its nodes count again: a leaf is 1, an array naming it twice is 3, and an
    // array naming that array twice is 7.
    if (st.mark == State::Done) return above + st.height <= kMaxPlistNesting && count_node(st.nodes);
    const std::uint64_t offset = be(table_ + index * offset_size_, offset_size_);
    if (offset < kHeaderSize || offset >= table_) return false;
    std::size_t at = static_cast<std::size_t>(offset);
    const unsigned marker = byte(at++);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) {  // arrays, sets and dictionaries hold references
      st.mark = State::Done;
      st.nodes = 1;
      return count_node(1);
    }
    if (above + 1 > kMaxPlistNesting) return false;
    std::uint64_t items = marker & 0xF;
    // A low nibble of 0xF means the count follows as an integer object, whose own low nibble is
    // the exponent of its width: AF 10 14 is an array with a 1-byte count of 20.
    if (items == 0xF) {
      if (at >= table_) return false;
      const unsigned int_marker = byte(at++);
      if ((int_marker >> 4) != 0x1 || (int_marker & 0xF) > 3) return false;
      const std::size_t width = std::size_t{1} << (int_marker & 0xF);
      if (width > table_ - at) return false;
      items = be(at, width);
      at += width;
    }
    const std::uint64_t refs = kind == 0xD ? items * 2 : items;
    // `items` is tested by itself because doubling it can wrap: 2^63 dictionary entries would give
    // 0 refs and pass the second test.
    if (items > (table_ - at) / ref_size_ || refs > (table_ - at) / ref_size_) return false;

    // Marked open before descending, so that a child leading back here is recognised as a cycle.
    st.mark = State::Open;
    const std::uint64_t before = nodes_;
    if (!count_node(1)) return false;
    std::uint8_t height = 1;
    for (std::uint64_t r = 0; r < refs; ++r) {
      const std::uint64_t child = be(at + static_cast<std::size_t>(r) * ref_size_, ref_size_);
      if (child >= state_.size() || !visit(static_cast<std::size_t>(child), above + 1)) return false;
      height = std::max<std::uint8_t>(height, 1 + state_[static_cast<std::size_t>(child)].height);
    }
    st.mark = State::Done;
    st.height = height;
    st.nodes = static_cast<std::uint32_t>(nodes_ - before);  // at most the cap
    return true;
  }

  // Adds `n` nodes to what libplist would build; false once past the cap.
  bool count_node(std::uint64_t n) {
    nodes_ += n;
    return nodes_ <= kMaxBinaryPlistNodes;
  }

  std::string_view bytes_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::size_t table_ = 0;
  std::vector<State> state_;
  std::uint64_t nodes_ = 0;
};

}  // namespace

bool binary_plist_within_limits(std::string_view bytes) { return Outline(bytes).within_limits(); }

}  // namespace velkin::system::os::macos::detail
