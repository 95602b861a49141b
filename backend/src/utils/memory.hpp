#pragma once
// The allocator's side of large buffers: a reply of many megabytes should cost about its
// size while it lives, little time to fill, and nothing once it is gone.

#include <cstddef>
#include <string>

namespace velkin::utils {

// Blocks of this size or more are mappings of their own (below).
inline constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// Makes every block of kLargeBlockBytes or more a mapping of its own, unmapped when freed.
// glibc otherwise raises that threshold to the largest block freed so far (up to 32 MiB),
// after which such blocks come from the arena of whichever thread asked and stay resident
// there once freed: a 16 MiB reply read once on each of eight workers keeps eight times its
// size. Process-wide; call once, first thing in main.
void return_large_blocks_to_the_system();

// Makes room in `text` for `size` bytes: nothing when it has the room, else at least
// double its capacity, as appending would, and four times it once that makes a large
// block: room beyond what is written costs address space only (pages never touched are
// never resident), while every step copies the whole text into fresh pages. A large new
// block is advised huge pages where the system leaves them to the program
// (transparent_hugepage=madvise) before anything is copied into it: fresh memory otherwise
// faults in 4 KiB at a time, several microseconds a page in a virtual machine, longer than
// reading the bytes into it takes.
void reserve_growing(std::string& text, std::size_t size);

}  // namespace velkin::utils
