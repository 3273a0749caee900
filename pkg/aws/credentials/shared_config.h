// The shared AWS config and credentials files (~/.aws/config, ~/.aws/credentials), read once
// when a session opens.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/env/environment.h"
#include "pkg/errors/error.h"

namespace credentials {

// One INI section. Keys are lower-cased; a key written with an empty value followed by
// indented "key = value" lines holds those lines as a nested sub-section ("services").
struct Section {
  std::map<std::string, std::string> values;
  std::map<std::string, std::map<std::string, std::string>> nested;

  // The value of `key`; an empty value counts as absent.
  [[nodiscard]] std::optional<std::string> Get(const std::string& key) const;
};

using IniFile = std::map<std::string, Section, std::less<>>;  // by section name, trimmed

// Parses INI text as the AWS CLI writes it: "[section]", "key = value" (or "key: value"),
// "#"/";" comment lines, indented nested lines. A value keeps any " #" or " ;" in it. On failure
// the error names the line number.
[[nodiscard]] Result<IniFile> ParseIni(std::string_view text);

// A profile as both files describe it.
struct Profile {
  std::string name;
  bool inConfig = false;       // the config file has [profile name] (or [default])
  bool inCredentials = false;  // the credentials file has [name]
  Section config;
  Section credentials;

  // The value of `key`, the credentials file first, then the config file; empty is absent.
  [[nodiscard]] std::optional<std::string> Get(const std::string& key) const;
};

class SharedConfig {
 public:
  // Reads AWS_CONFIG_FILE (default ~/.aws/config) and AWS_SHARED_CREDENTIALS_FILE (default
  // ~/.aws/credentials); a missing file is empty. The active profile is AWS_DEFAULT_PROFILE,
  // then AWS_PROFILE, then "default". Fails when a file cannot be read or parsed, or when a
  // profile named by a variable is in neither file.
  [[nodiscard]] static Result<SharedConfig> Load(const env::Environment& env);
  // From texts already read, for tests; `activeProfile` empty means "default".
  [[nodiscard]] static Result<SharedConfig> FromTexts(std::string_view configText,
                                                      std::string_view credentialsText,
                                                      std::string activeProfile = "");

  [[nodiscard]] const std::string& ActiveProfileName() const { return activeProfile_; }
  [[nodiscard]] const Profile& Active() const { return Lookup(activeProfile_); }
  // The named profile; one that neither file has is empty.
  [[nodiscard]] const Profile& Lookup(const std::string& name) const;
  [[nodiscard]] bool Has(const std::string& name) const;
  // A [sso-session NAME] or [services NAME] section of the config file.
  [[nodiscard]] const Section* SsoSession(const std::string& name) const;
  [[nodiscard]] const Section* Services(const std::string& name) const;
  // The home folder (from HOME) for ~/.aws/sso/cache; empty when unknown.
  [[nodiscard]] const std::string& Home() const { return home_; }
  // The files read, for messages.
  [[nodiscard]] const std::string& ConfigPath() const { return configPath_; }
  [[nodiscard]] const std::string& CredentialsPath() const { return credentialsPath_; }

 private:
  static SharedConfig Build(const IniFile& config, const IniFile& creds, std::string activeProfile);

  std::map<std::string, Profile> profiles_;
  std::map<std::string, Section> ssoSessions_;
  std::map<std::string, Section> services_;
  std::string activeProfile_ = "default";
  std::string home_;
  std::string configPath_;
  std::string credentialsPath_;
};

// Reads a whole file; nullopt when it does not exist, an error when it cannot be read.
[[nodiscard]] Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Expands a leading "~/" with `home`.
[[nodiscard]] std::string ExpandHome(const std::string& path, const std::string& home);

}  // namespace credentials
