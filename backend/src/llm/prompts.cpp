/*
 * Loads prompt texts from a directory and assembles the templates sent to a model. A manager is
 * first created for a directory, then load_prompts fills three maps keyed by category: system,
 * default and response prompts. The getters only read those maps, so before loading they find
 * nothing. A user template joins a default or custom text with its category's response format, and
 * substitute_variables, which needs no manager state, fills in the placeholders.
 */
#include "llm/prompts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "utils/logging.hpp"
#include "utils/utf8.hpp"

namespace velkin::llm {
namespace fs = std::filesystem;

namespace {

// Indexed by the category's numeric value in both from_str and as_str, so the order here must
// match the enumerators' values.
constexpr std::array<std::string_view, 5> kCategoryNames = {"system", "tool_suggestion", "result_analysis",
                                                            "script_run", "app_analysis"};

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Far beyond any prompt; a file this large is a mistake, not a prompt.
constexpr std::size_t kMaxPromptBytes = 16u << 20;

// The whole file as bytes; the error is the system's text. Only a regular file is read
// (opened without blocking, so a FIFO in its place cannot stall the start-up).
tl::expected<std::string, std::string> read_all(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  struct stat info {};
  std::optional<std::string> refused;
  // The check uses the open descriptor and not the path, so it describes the very file that is
  // read below.
  if (::fstat(fd, &info) != 0) {
    refused = errno_text(errno);
  } else if (S_ISDIR(info.st_mode)) {
    // Opening a directory read-only succeeds, so its error has to be produced here.
    refused = errno_text(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    refused = "not a regular file";
  }
  if (refused) {
    ::close(fd);
    return tl::unexpected(std::move(*refused));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(errno_text(err));
    }
    if (n == 0) break;
    // Tested before appending, so `out` never grows past the limit. A file of exactly 16777216
    // bytes (16 times 2^20) is accepted; one more byte is refused.
    if (out.size() + static_cast<std::size_t>(n) > kMaxPromptBytes) {
      ::close(fd);
      return tl::unexpected("larger than " + std::to_string(kMaxPromptBytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// The match is exact and case-sensitive: "script_run" is found, while "Script_Run" and an empty
// text give nullopt.
std::optional<PromptCategory> PromptCategory::from_str(std::string_view text) {
  for (const auto v : all()) {
    if (kCategoryNames[v] == text) return PromptCategory(v);
  }
  return std::nullopt;
}

std::string_view PromptCategory::as_str() const { return kCategoryNames[value_]; }

tl::expected<PromptManager, std::string> PromptManager::create() { return create_in(utils::get_prompts_dir()); }

// Takes the directory lookup's result, failed or not, so a failed lookup becomes this function's
// own error. Creating a manager reads no prompts; load_prompts must follow.
tl::expected<PromptManager, std::string> PromptManager::create_in(const tl::expected<fs::path, utils::PathError>& dir) {
  LOG_DEBUG("Creating new prompt manager");
  if (!dir) return tl::unexpected("Failed to get prompts directory: " + dir.error().to_string());
  LOG_DEBUG("Using prompts directory: {}", dir->string());
  if (auto made = utils::ensure_dir_exists(*dir); !made) {
    return tl::unexpected("Failed to create prompts directory: " + made.error().message());
  }
  LOG_INFO("Prompt manager created successfully");
  return PromptManager(*dir);
}

PromptManager PromptManager::create_or_fallback(const tl::expected<fs::path, utils::PathError>& dir) {
  if (auto created = create_in(dir)) return std::move(*created);
  LOG_ERROR("Failed to create prompt manager, using fallback");
  // A relative path, so it resolves against the process's working directory.
  return PromptManager(fs::path("prompts"));
}

// Reads the file before touching the map, so a failed load leaves the category's earlier text in
// place. A repeated load replaces the text.
tl::expected<void, std::string> PromptManager::load_into(TextMap& map, PromptCategory category,
                                                         std::string_view file_name) {
  auto text = load_prompt_file(file_name);
  if (!text) return tl::unexpected(std::move(text.error()));
  map.insert_or_assign(category, std::move(*text));
  return {};
}

// Runs the table in order and stops at the first failure, so maps filled by earlier steps keep
// their new texts. After a first full success the maps hold 1, 4 and 4 entries.
tl::expected<void, std::string> PromptManager::load_prompts() {
  struct Step {
    std::string_view log_line;  // empty: no line of its own
    TextMap PromptManager::*map;
    PromptCategory::Value category;
    std::string_view file;
  };
  // Each category in the default map needs a row for the response map too, since a template is
  // returned only when both parts exist. System has neither row, only its own map.
  static constexpr std::array<Step, 9> kSteps = {{
      {"Loading system prompt", &PromptManager::system_prompts_, PromptCategory::System, "system.prompt"},
      {"Loading tool suggestion prompt", &PromptManager::default_prompts_, PromptCategory::ToolSuggestion,
       "tool-suggestion.prompt"},
      {"Loading result analysis prompt", &PromptManager::default_prompts_, PromptCategory::ResultAnalysis,
       "result-analysis.prompt"},
      {"Loading script run prompt", &PromptManager::default_prompts_, PromptCategory::ScriptRun, "script-run.prompt"},
      {"Loading app analysis prompt", &PromptManager::default_prompts_, PromptCategory::AppAnalysis,
       "app-analysis.prompt"},
      {"Loading response format prompts", &PromptManager::response_prompts_, PromptCategory::ToolSuggestion,
       "tool-suggestion-response.prompt"},
      {"", &PromptManager::response_prompts_, PromptCategory::ResultAnalysis, "result-analysis-response.prompt"},
      {"", &PromptManager::response_prompts_, PromptCategory::ScriptRun, "script-run-response.prompt"},
      {"", &PromptManager::response_prompts_, PromptCategory::AppAnalysis, "app-analysis-response.prompt"},
  }};

  LOG_INFO("Loading prompts from directory: {}", prompts_dir_.string());
  for (const auto& step : kSteps) {
    if (!step.log_line.empty()) LOG_DEBUG("{}", step.log_line);
    if (auto loaded = load_into(this->*step.map, step.category, step.file); !loaded) return loaded;
  }
  LOG_INFO("Successfully loaded {} system prompts, {} default prompts, and {} response prompts", system_prompts_.size(),
           default_prompts_.size(), response_prompts_.size());
  return {};
}

tl::expected<std::string, std::string> PromptManager::load_prompt_file(std::string_view file_name) const {
  const fs::path path = prompts_dir_ / file_name;
  LOG_TRACE("Loading prompt file: {}", path.string());
  std::error_code ec;
  // The error_code overload does not throw for a failed lookup; such a failure also counts as not
  // found.
  if (!fs::exists(path, ec)) {
    std::string message = "Prompt file not found: " + path.string();
    LOG_ERROR("{}", message);
    return tl::unexpected(std::move(message));
  }
  auto text = read_all(path);
  // Invalid UTF-8 is turned into a read error here so that both cases share the logging and
  // wording below.
  if (text && !utils::is_valid_utf8(*text)) text = tl::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!text) {
    std::string message = fmt::format("Failed to read prompt file {}: {}", file_name, text.error());
    LOG_ERROR("{}", message);
    return tl::unexpected(std::move(message));
  }
  LOG_DEBUG("Loaded prompt file {} ({} chars)", file_name, text->size());
  return std::move(*text);
}

// The pointer refers to the map's own string: it is valid only while the manager lives and that
// entry stays, and is null before the system prompt is loaded.
const std::string* PromptManager::get_system_prompt() const {
  const auto it = system_prompts_.find(PromptCategory::System);
  const bool found = it != system_prompts_.end();
  LOG_TRACE("Retrieved system prompt: {}", found);
  return found ? &it->second : nullptr;
}

// Custom text replaces only the default part; the response format still comes from the loaded
// files. A category without one, such as System, therefore gives nullopt even with custom text.
std::optional<std::string> PromptManager::get_user_prompt_template_owned(
    PromptCategory category, std::optional<std::string_view> custom_text) const {
  std::string base;
  if (custom_text) {
    LOG_DEBUG("Using custom prompt for category: {}", category.as_str());
    base = std::string(*custom_text);
  } else {
    LOG_DEBUG("Using default prompt for category: {}", category.as_str());
    const auto it = default_prompts_.find(category);
    if (it == default_prompts_.end()) return std::nullopt;
    base = it->second;
  }
  const auto response = response_prompts_.find(category);
  if (response == response_prompts_.end()) return std::nullopt;
  // A blank line separates the parts: "Ask" and "Reply in JSON" become "Ask\n\nReply in JSON".
  std::string combined = std::move(base) + "\n\n" + response->second;
  LOG_TRACE("Retrieved and combined prompt template for {}: {}", category.as_str(), combined);
  return combined;
}

// Makes one pass per variable, in the map's name order, each over the previous pass's result.
// Placeholders with no matching variable stay in the text as written.
std::string PromptManager::substitute_variables(std::string_view template_text,
                                                const std::map<std::string, std::string>& variables) {
  std::string text(template_text);
  for (const auto& [name, value] : variables) {
    const std::string placeholder = "{" + name + "}";
    std::string next;
    std::size_t from = 0;
    // Copies the gap before each match, then the value, and resumes after the placeholder. With x
    // = "1", "a {x} b" matches at 2: "a " and "1" are appended, `from` becomes 5, and the tail "
    // b" completes "a 1 b". The search stays on the old text, so a value containing its own
    // placeholder cannot loop.
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
      next.append(text, from, at - from);
      next += value;
      from = at + placeholder.size();
    }
    // A placeholder has at least its two braces, so any match leaves `from` above zero.
    if (from == 0) continue;  // no occurrence
    next.append(text, from, std::string::npos);
    text = std::move(next);
  }
  LOG_TRACE("Substituted {} variables in prompt template ({} -> {} chars)", variables.size(), template_text.size(),
            text.size());
  return text;
}

}  // namespace velkin::llm
