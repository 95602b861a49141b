/*
 * Applies the process-wide memory setting before the program itself runs.
 */
#include "lib/run.hpp"
#include "utils/memory.hpp"

int main() {
  velkin::utils::return_large_blocks_to_the_system();
  return velkin::lib::run();
}
