#include "lib/run.hpp"

int main() { return velkin::lib::run(); }
