/*
 * Parses Go-style flags into storage that the declaring code reads through references. Declaring a
 * flag creates a value slot and a map entry pointing to it; Parse looks names up in that map and
 * writes through the pointer. Flags must therefore be declared before Parse runs. Errors print
 * their message and then the usage, and values set before the error stay set.
 */
#include "cmd/opstools/flags.h"

#include <array>
#include <optional>

#include "cmd/opstools/gofmt.h"

namespace opstools {
namespace {

// Only these exact spellings count: "yes" or "tRUE" gives nullopt, which Parse reports as a parse
// error.
std::optional<bool> ParseBool(const std::string& s) {
  static constexpr std::array<const char*, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<const char*, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

bool& FlagSet::Bool(const std::string& name, bool value, std::string usage) {
  // Declaring a name again replaces its map entry, so Parse then writes only to the newer slot;
  // the older reference stays valid but no longer changes.
  bool& slot = bools_.emplace_back(value);
  flags_[name] = Flag{std::move(usage), value ? "true" : "false", &slot, nullptr};
  return slot;
}

std::string& FlagSet::String(const std::string& name, std::string value, std::string usage) {
  // Copied here because the next line moves the same value into the default text.
  std::string& slot = texts_.emplace_back(value);
  flags_[name] = Flag{std::move(usage), std::move(value), nullptr, &slot};
  return slot;
}

void FlagSet::RunUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  *output_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

FlagSet::Outcome FlagSet::Fail(const std::string& message) {
  *output_ << message << '\n';
  RunUsage();
  return Outcome::kError;
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (flag.textValue != nullptr) entry += " string";
    entry += "\n    \t";
    for (char c : flag.usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    // An empty text default and a false boolean default are left out of the listing.
    if (flag.textValue != nullptr && !flag.defaultText.empty()) {
      entry += " (default " + Quote(flag.defaultText) + ")";
    } else if (flag.boolValue != nullptr && flag.defaultText == "true") {
      entry += " (default true)";
    }
    entry += '\n';
    *output_ << entry;
  }
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag or a lone dash ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" is consumed and ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    // Step past the flag now, so that args[i] below is its possible value.
    ++i;

    std::optional<std::string> value;
    // Only the first equals sign splits: "region=a=b" gives the name "region" and the value "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not declared, so a program may declare its own "help" or
      // "h".
      if (name == "help" || name == "h") {
        RunUsage();
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.boolValue != nullptr) {
      // A boolean never takes the next argument; "-verbose false" sets it to true and leaves
      // "false" to end the flags.
      if (!value) {
        *flag.boolValue = true;
        continue;
      }
      const auto parsed = ParseBool(*value);
      if (!parsed) {
        return Fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
      }
      *flag.boolValue = *parsed;
      continue;
    }
    if (!value && i < args.size()) value = args[i++];  // taken even when it begins with a dash
    if (!value) return Fail("flag needs an argument: -" + name);
    *flag.textValue = *value;
  }
  // Reached only when no flag failed and no help was asked for; otherwise the leftover arguments
  // of an earlier Parse remain.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (refuseArgs_ && !rest_.empty()) return Fail("unexpected argument: " + rest_.front());
  return Outcome::kOk;
}

}  // namespace opstools
