#include "pkg/aws/credentials/shared_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace credentials {
namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsComment(std::string_view trimmed) {
  return trimmed.starts_with('#') || trimmed.starts_with(';');
}

struct KeyValue {
  std::string key;
  std::string value;
};

std::optional<KeyValue> SplitKeyValue(std::string_view line) {
  const auto sep = line.find_first_of("=:");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto key = Trim(line.substr(0, sep));
  if (key.empty()) return std::nullopt;
  // Only whole lines are comments: botocore keeps " #" and " ;" inside values.
  return KeyValue{Lower(key), std::string(Trim(line.substr(sep + 1)))};
}

}  // namespace

std::optional<std::string> Section::Get(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Profile::Get(const std::string& key) const {
  if (auto v = credentials.Get(key)) return v;
  return config.Get(key);
}

Result<IniFile> ParseIni(std::string_view text) {
  IniFile file;
  Section* current = nullptr;
  std::string lastKey;  // the key that indented lines continue
  size_t lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    const auto trimmed = Trim(line);
    if (trimmed.empty() || IsComment(trimmed)) continue;
    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (indented && current != nullptr && !lastKey.empty()) {
      std::string& value = current->values[lastKey];
      if (value.empty()) {
        // A nested sub-section line: "  endpoint_url = http://...".
        auto kv = SplitKeyValue(trimmed);
        if (!kv) return Fail(errors::Error(fmt::format("line {}: expected key = value", lineNo)));
        current->nested[lastKey][kv->key] = kv->value;
      } else {
        value += "\n";
        value += trimmed;
      }
      continue;
    }
    if (trimmed.front() == '[') {
      // The AWS CLI accepts a comment after the header: "[default]  # main account".
      const auto close = trimmed.find(']');
      const auto after =
          close == std::string_view::npos ? trimmed : Trim(trimmed.substr(close + 1));
      if (close == std::string_view::npos || !(after.empty() || IsComment(after))) {
        return Fail(errors::Error(fmt::format("line {}: section header without ']'", lineNo)));
      }
      current = &file[std::string(Trim(trimmed.substr(1, close - 1)))];
      lastKey.clear();
      continue;
    }
    if (current == nullptr) {
      return Fail(errors::Error(fmt::format("line {}: key outside of any [section]", lineNo)));
    }
    auto kv = SplitKeyValue(trimmed);
    if (!kv) return Fail(errors::Error(fmt::format("line {}: expected key = value", lineNo)));
    lastKey = kv->key;
    current->values[kv->key] = kv->value;
    current->nested.erase(kv->key);
  }
  return file;
}

std::string ExpandHome(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.starts_with("~/") && !home.empty()) return home + path.substr(1);
  return path;
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Fail(errors::Error(fmt::format("cannot read {}: {}", path, std::strerror(errno))));
  }
  if (S_ISDIR(st.st_mode))
    return Fail(errors::Error(fmt::format("cannot read {}: is a directory", path)));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Fail(errors::Error(fmt::format("cannot read {}: {}", path, std::strerror(errno))));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(errors::Error(fmt::format("cannot read {}", path)));
  return std::optional<std::string>(out.str());
}

Result<SharedConfig> SharedConfig::FromTexts(std::string_view configText,
                                             std::string_view credentialsText,
                                             std::string activeProfile) {
  auto config = ParseIni(configText);
  if (!config) return Fail(config.error());
  auto creds = ParseIni(credentialsText);
  if (!creds) return Fail(creds.error());
  return Build(*config, *creds, std::move(activeProfile));
}

SharedConfig SharedConfig::Build(const IniFile& config, const IniFile& creds,
                                 std::string activeProfile) {
  SharedConfig out;
  if (!activeProfile.empty()) out.activeProfile_ = std::move(activeProfile);
  // "[profile default]" names the default profile as well as "[default]" does, and wins.
  for (const auto& [name, section] : config) {
    std::string profile;
    if (name == "default") {
      profile = "default";
    } else if (name.starts_with("profile ")) {
      profile = std::string(Trim(std::string_view(name).substr(8)));
    } else if (name.starts_with("sso-session ")) {
      out.ssoSessions_[std::string(Trim(std::string_view(name).substr(12)))] = section;
      continue;
    } else if (name.starts_with("services ")) {
      out.services_[std::string(Trim(std::string_view(name).substr(9)))] = section;
      continue;
    } else {
      continue;  // the AWS CLI ignores other sections of the config file
    }
    Profile& p = out.profiles_[profile];
    p.name = profile;
    p.inConfig = true;
    p.config = section;
  }
  for (const auto& [name, section] : creds) {
    Profile& p = out.profiles_[name];
    p.name = name;
    p.inCredentials = true;
    p.credentials = section;
  }
  return out;
}

Result<SharedConfig> SharedConfig::Load(const env::Environment& env) {
  const std::string home = env.Value("HOME");
  auto pathOf = [&](const char* var, const char* fallback) -> std::string {
    if (auto v = env.Get(var); v && !v->empty()) return ExpandHome(*v, home);
    return home.empty() ? std::string() : home + fallback;
  };
  const std::string configPath = pathOf("AWS_CONFIG_FILE", "/.aws/config");
  const std::string credentialsPath = pathOf("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials");

  IniFile files[2];
  const std::string* paths[2] = {&configPath, &credentialsPath};
  for (int i = 0; i < 2; ++i) {
    if (paths[i]->empty()) continue;
    auto text = ReadFileIfExists(*paths[i]);
    if (!text) return Fail(text.error());
    if (!*text) continue;
    auto parsed = ParseIni(**text);
    if (!parsed)
      return Fail(errors::Wrap(parsed.error(), fmt::format("cannot parse {}", *paths[i])));
    files[i] = std::move(*parsed);
  }

  // botocore looks at AWS_DEFAULT_PROFILE first.
  std::string active = env.Value("AWS_DEFAULT_PROFILE");
  if (active.empty()) active = env.Value("AWS_PROFILE");
  SharedConfig out = Build(files[0], files[1], active);
  out.home_ = home;
  out.configPath_ = configPath;
  out.credentialsPath_ = credentialsPath;
  if (!active.empty() && !out.Has(active)) {
    return Fail(errors::Error(fmt::format("the AWS profile \"{}\" could not be found in {} or {}",
                                          active, configPath, credentialsPath)));
  }
  return out;
}

const Profile& SharedConfig::Lookup(const std::string& name) const {
  static const Profile kEmpty;
  auto it = profiles_.find(name);
  return it == profiles_.end() ? kEmpty : it->second;
}

bool SharedConfig::Has(const std::string& name) const { return profiles_.contains(name); }

const Section* SharedConfig::SsoSession(const std::string& name) const {
  auto it = ssoSessions_.find(name);
  return it == ssoSessions_.end() ? nullptr : &it->second;
}

const Section* SharedConfig::Services(const std::string& name) const {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

}  // namespace credentials
