// Test helpers for the AWS client: a scratch folder, request headers, an Issuer that records calls.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/aws/credentials/credentials.h"
#include "pkg/http/transport.h"

namespace credentials::testing {

// A fresh folder under TMPDIR, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "awscreds.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `text` to `name` (folders made as needed) and returns the full path.
  std::string Write(const std::string& name, const std::string& text,
                    bool executable = false) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    if (executable) {
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    return file.string();
  }
  [[nodiscard]] std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline Credentials Creds(std::string id, std::string secret = "secret", std::string token = "") {
  Credentials c;
  c.accessKeyId = std::move(id);
  c.secretAccessKey = std::move(secret);
  c.sessionToken = std::move(token);
  return c;
}

// A header of a request that a fake transport recorded, the name compared without case.
inline std::optional<std::string> Header(const http::Request& r, std::string_view name) {
  return http::Response{0, r.headers, ""}.GetHeader(name);
}

// Answers every exchange with credentials whose key id names the call; records the inputs.
class FakeIssuer final : public Issuer {
 public:
  Result<Credentials> AssumeRole(const context::Context&, const Credentials& source,
                                 const AssumeRoleParams& params) override {
    sources.push_back(source.accessKeyId);
    roles.push_back(params);
    if (fail) return Fail(errors::Error("AccessDenied: not allowed"));
    return Creds("ASIA-" + params.roleArn, "s", "t");
  }
  Result<Credentials> AssumeRoleWithWebIdentity(const context::Context&,
                                                const WebIdentityParams& params) override {
    webIdentities.push_back(params);
    return Creds("ASIA-WEB-" + params.roleArn, "s", "t");
  }
  Result<Credentials> GetRoleCredentials(const context::Context&,
                                         const SsoRoleParams& params) override {
    sso.push_back(params);
    return Creds("ASIA-SSO-" + params.roleName, "s", "t");
  }

  Result<SsoToken> CreateToken(const context::Context&, const SsoRefreshParams& params) override {
    refreshes.push_back(params);
    if (fail) return Fail(errors::Error("InvalidGrantException: refresh token expired"));
    return SsoToken{"fresh-" + params.refreshToken, std::chrono::hours(8), "next-refresh"};
  }

  bool fail = false;
  std::vector<SsoRefreshParams> refreshes;
  std::vector<std::string> sources;
  std::vector<AssumeRoleParams> roles;
  std::vector<WebIdentityParams> webIdentities;
  std::vector<SsoRoleParams> sso;
};

}  // namespace credentials::testing
