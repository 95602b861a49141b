#pragma once
// The process entry's one call.

namespace velkin::lib {

// Sets up logging, then runs the application. Returns the process's exit code; a
// failure to set up logging is reported on standard error and ends the run with 0.
int run();

}  // namespace velkin::lib
