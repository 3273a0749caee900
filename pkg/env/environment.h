// A snapshot of the process environment, read once in main and passed down, so that code
// and tests never read or change the real environment.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace env {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  static Environment FromProcess();

  // The variable's value, or nullopt when it is unset.
  [[nodiscard]] std::optional<std::string> Get(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  // The variable's value; unset and empty are both the empty text.
  [[nodiscard]] std::string Value(const std::string& name) const { return Get(name).value_or(""); }
  void Set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace env
