// An in-memory AWS for the tools' unit tests: a Session whose STS, KMS and Secrets Manager
// keep state, record every call with its input, and fail on request with errors made exactly
// as the real client makes them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/aws/service_error.h"
#include "pkg/aws/session.h"
#include "pkg/http/fake_faults.h"

namespace aws {

class FakeAws {
 public:
  // STS: who the caller is.
  std::string account = "123456789012";
  std::string callerArn = "arn:aws:iam::123456789012:user/operator";
  std::string userId = "AIDAEXAMPLEOPERATOR";

  // KMS.
  struct Key {
    std::string KeyId;
    std::string Arn;
    std::string Description;
  };
  struct Alias {
    std::string AliasName;  // "alias/..."
    std::optional<std::string> TargetKeyId;
  };
  std::vector<Key> keys;
  std::vector<Alias> aliases;  // listed in this order
  int aliasPageSize = 50;      // the service's own page size; a smaller Limit wins
  // GenerateRandom answers these bytes when set (repeated as needed), else real random ones.
  std::optional<std::string> randomBytes;

  // Secrets Manager.
  struct Secret {
    std::string Region;
    std::string Name;
    std::string Arn;
    std::optional<std::string> Description;
    std::optional<std::string> KmsKeyId;
    std::optional<std::string> SecretString;
    std::optional<std::string> SecretBinary;
    std::vector<std::string> VersionIds;  // oldest first
    // The versions labelled AWSCURRENT and AWSPREVIOUS ("" for none). A write makes its
    // version current and the former current previous.
    std::string Current;
    std::string Previous;
    // The text each version was made with, for a write that names a version (its
    // ClientRequestToken) that exists.
    std::map<std::string, std::optional<std::string>> VersionStrings;
  };
  std::vector<Secret> secrets;
  // Run on each successful answer before it is returned, to shape odd replies.
  std::function<void(DescribeSecretOutput&)> editDescribeSecret;
  std::function<void(GetSecretValueOutput&)> editGetSecretValue;

  // Every call in order, failed ones included, with the region of the client that made it.
  using Input = std::variant<GetCallerIdentityInput, GenerateRandomInput, ListAliasesInput,
                             CreateKeyInput, CreateAliasInput, DescribeSecretInput,
                             GetSecretValueInput, CreateSecretInput, UpdateSecretInput>;
  struct Call {
    std::string operation;  // "UpdateSecret"
    std::string region;
    Input input;
    std::optional<context::Context::Clock::time_point> deadline;  // the call's context's
  };
  std::vector<Call> calls;

  // The names of the operations called, in order.
  [[nodiscard]] std::vector<std::string> Operations() const;
  // The inputs of every call whose input has type T, in order.
  template <typename T>
  [[nodiscard]] std::vector<T> Inputs() const {
    std::vector<T> out;
    for (const auto& c : calls) {
      if (const T* in = std::get_if<T>(&c.input)) out.push_back(*in);
    }
    return out;
  }

  // Called first by every call, before a held-back change lands: to let another fake's
  // held-back changes land as well (driver.beforeCall = [&] { aws.ApplyLate(); }).
  std::function<void()> beforeCall;
  // Called first by every call after beforeCall and ApplyLate, with the operation's name: a
  // test's scheduler runs here, and may plan this very call's failure with FailThisCall.
  std::function<void(const std::string& operation)> onCall;
  // Makes the call now being made (from onCall) fail with `error`: before it changes anything,
  // or, `afterApplying`, once its change is made (an answer lost on its way back).
  void FailThisCall(errors::Error error, bool afterApplying = false);
  // Makes the call now being made (from onCall) fail as the real client fails when every
  // attempt meets `fault` (FaultError). `effect`: whether its change is made all the same, at
  // once (kApplied) or held back until ApplyLate (kAppliedLate: after the caller was given
  // the failure, before the next call).
  void FailThisCall(http::Fault fault, http::Effect effect = http::Effect::kNone);
  // Makes a held-back change now; nothing when there is none. Every call of this fake calls it
  // first; a test calls it itself to let the last call's change land after the run.
  void ApplyLate();
  [[nodiscard]] bool HasLate() const { return static_cast<bool>(late_); }

  // The error the real client returns for `operation` (of STS, KMS or Secrets Manager) in
  // `region` when every attempt meets `fault`, of the same kinds and in the same words:
  // kRefused AccessDenied(Exception); kTransient a throttling error; kDropped, kNotSent,
  // kTimeout and kCancelled the last attempt's TransportError (reason, `sent`) behind
  // "<service> <operation>". The AWS client marks no errors::Unanswered. kCancelled names
  // `cancelReason` (nullptr: http::kInterrupted).
  [[nodiscard]] errors::Error FaultError(http::Fault fault, std::string_view operation,
                                         const std::string& region,
                                         const char* cancelReason = nullptr);

  // Moves AWSCURRENT to `versionId` as UpdateSecretVersionStage does, the former current taking
  // AWSPREVIOUS: an operator's rollback. Records no call.
  void MoveCurrent(Secret& secret, std::string versionId);

  // Makes the `nth` call (1-based) of `operation` fail with `error`; `nth` 0: every call.
  // The failed call changes nothing.
  void FailCall(std::string operation, int nth, errors::Error error);
  // The same with a service error of `code`, as AWS answers it (status 400 unless given).
  void FailCall(std::string operation, int nth, std::string code, std::string message,
                int64_t status = 400);

  // State set-up; they record no call.
  const Key& AddKey(std::string description, const std::string& region);
  void AddAlias(std::string aliasName, std::optional<std::string> targetKeyId);
  Secret& AddSecret(std::string name, std::optional<std::string> secretString,
                    const std::string& region, std::optional<std::string> kmsKeyId = std::nullopt);
  // The secret named by name or ARN in `region`; nullptr if none.
  [[nodiscard]] Secret* FindSecret(const std::string& id, const std::string& region);

  // Used by the fake clients: records the call and returns the planned failure, if any.
  // With `notSentWhenCancelled`, a call on a cancelled `ctx` fails as the real client's does,
  // before it is sent: Secrets Manager calls do; STS and KMS calls answer whatever the
  // context (a test fails those with kCancelled).
  [[nodiscard]] std::optional<errors::Error> Record(std::string operation, std::string region,
                                                    Input input,
                                                    const context::Context* ctx = nullptr,
                                                    bool notSentWhenCancelled = true);
  // After a Record that failed: keeps `change` (the call's change) to be made by ApplyLate
  // when the failure was planned with kAppliedLate; drops it otherwise.
  void HoldBack(std::function<void()> change);
  [[nodiscard]] errors::Error NewServiceError(std::string code, std::string message,
                                              int64_t status = 400);
  [[nodiscard]] std::string NewVersionId();
  // Stores `versionId` (its text already in VersionStrings) and makes it current.
  void AddVersion(Secret& secret, const std::string& versionId);
  // The failure planned for the current call once it is applied; cleared by the reading.
  [[nodiscard]] std::optional<errors::Error> TakeLostAnswer();

 private:
  struct Fault {
    std::string operation;
    int nth;
    errors::Error error;
  };
  std::vector<Fault> faults_;
  std::map<std::string, int> counts_;
  std::optional<errors::Error> thisCall_;
  std::optional<errors::Error> lostAnswer_;
  struct PlannedFault {
    http::Fault fault;
    http::Effect effect;
  };
  std::optional<PlannedFault> thisFault_;
  bool holdBack_ = false;  // the failure just returned holds its call's change back
  std::function<void()> late_;
  int serial_ = 0;
};

class FakeSession final : public Session {
 public:
  explicit FakeSession(std::string region = "us-east-1")
      : region_(std::move(region)), aws_(std::make_shared<FakeAws>()) {}

  std::unique_ptr<aws::Sts> Sts() override;
  std::unique_ptr<aws::Kms> Kms() override;
  std::unique_ptr<aws::SecretsManager> SecretsManager(const std::string& region = "") override;
  const std::string& Region() const override { return region_; }

  [[nodiscard]] FakeAws& aws() { return *aws_; }

 private:
  std::string region_;
  std::shared_ptr<FakeAws> aws_;
};

}  // namespace aws
