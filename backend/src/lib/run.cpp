/*
 * Starts the application: logging first, then the window configuration, then the GTK loop. The
 * configuration is built on a helper thread and joined before anything else starts, so a failed
 * build ends the run before a runtime or an Application exists. From then on the GTK loop drives
 * everything, passing page calls to Application::invoke and its set-up moment to
 * Application::setup.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "async/runtime.hpp"
#include "framework/gtk/run.hpp"
#include "lib/application.hpp"
#include "utils/logging.hpp"

namespace velkin::embedded {
extern const std::uint8_t default_icon_png[];
extern const std::size_t default_icon_png_size;
}  // namespace velkin::embedded

namespace velkin::lib {

namespace {

constexpr int kFatalExitCode = 101;
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

void log_task_error(std::string_view task, std::string_view what) { LOG_ERROR("Task {} failed: {}", task, what); }

// The application context: product identity, the configured window and the pages' access
// rules. Built on a thread of its own with an 8 MiB stack.
framework::gtk::AppConfig build_context() {
  framework::gtk::AppConfig config;
  config.product_name = "Velkin Launcher";
  config.windows.push_back(configured_main_window());
  config.access = access_policy();
  config.icon_png.assign(embedded::default_icon_png, embedded::default_icon_png + embedded::default_icon_png_size);
  return config;
}

std::optional<framework::gtk::AppConfig> build_context_on_own_thread() {
  // Lives on the caller's stack and is shared with the thread by pointer; that holds because every
  // path that starts the thread joins it before returning.
  struct Job {
    std::optional<framework::gtk::AppConfig> config;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
          j->config = build_context();
        } catch (...) {
          // An exception must not leave a pthread start routine, or the process would terminate;
          // an empty config signals the failure to the joining thread instead.
          j->config.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::cerr << "failed to spawn the thread that builds the application context\n";
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.config) std::cerr << "failed to create the generated application context\n";
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(job.config);
}

}  // namespace

int run() {
  if (auto logging = log::initialize_logging(); !logging) {
    std::cerr << "Failed to initialize logging: " << logging.error() << '\n';
    return 0;
  }
  // Follows the logging set-up because the sink writes to the log, and precedes the runtime so
  // that its tasks find the sink in place.
  async::set_task_error_sink(&log_task_error);
  LOG_INFO("Running Velkin Launcher");

  auto context = build_context_on_own_thread();
  if (!context) return kFatalExitCode;

  async::Runtime runtime;
  // The wrappers apply from the inside out: app-run steps first, then MCP, LLM and system.
  Application application(runtime,
                          with_system_services(with_llm_services(with_mcp_services(with_app_run_services(StartupServices{})))));
  const int code = framework::gtk::run(
      std::move(*context), [&application](framework::InvokeCall& call) { return application.invoke(call); },
      [&application](framework::AppHandle& app) { application.setup(app); });
  // _Exit does not promise to flush stdio buffers, so pending output is written out here.
  std::fflush(stdout);
  // No shutdown hook: connections, tasks and servers end with the process.
  std::_Exit(code);
}

}  // namespace velkin::lib
