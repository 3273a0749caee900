#include "pkg/env/environment.h"

#include <cstring>

extern char** environ;

namespace env {

Environment Environment::FromProcess() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    vars.emplace(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
  }
  return Environment(std::move(vars));
}

}  // namespace env
