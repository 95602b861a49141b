#include "lib/run.hpp"

#include <iostream>

#include "async/runtime.hpp"
#include "utils/logging.hpp"

namespace velkin::lib {

namespace {

void log_task_error(std::string_view task, std::string_view what) { LOG_ERROR("Task {} failed: {}", task, what); }

}  // namespace

int run() {
  if (auto logging = log::initialize_logging(); !logging) {
    std::cerr << "Failed to initialize logging: " << logging.error() << '\n';
    return 0;
  }
  async::set_task_error_sink(&log_task_error);
  LOG_INFO("Running Velkin Launcher");
  return 0;
}

}  // namespace velkin::lib
