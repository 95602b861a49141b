#pragma once
// Which window's page may do what. The application configuration fills one policy; the
// framework consults it before any page call runs, and refuses the rest.

#include <functional>
#include <string>
#include <string_view>

#include "utils/json/value.hpp"

namespace velkin::framework {

// The framework's own page operations besides commands.
enum class PageOperation { Listen, Dialog, Opener };

struct AccessPolicy {
  // May the page of `window` call `command` with `args`? Unset: everything is allowed.
  std::function<bool(std::string_view window, std::string_view command, const json::Json& args)> command;
  // May the page of `window` use `operation`? Unset: everything is allowed.
  std::function<bool(std::string_view window, PageOperation operation)> operation;
};

}  // namespace velkin::framework
