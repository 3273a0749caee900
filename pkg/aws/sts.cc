/*
 * Asks STS for the caller's identity with one Query-protocol call through a ServiceClient, then
 * picks the optional strings out of the XML result. Callers hold only an Sts pointer from the
 * factory, because the class itself is in an unnamed namespace.
 */
#include "pkg/aws/sts.h"

#include "pkg/aws/protocol.h"

namespace aws {
namespace {

// A missing element gives nullopt; one that is there but has no text gives an empty string.
std::optional<std::string> Child(pugi::xml_node node, const char* name) {
  const pugi::xml_node child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.child_value());
}

class StsClient final : public Sts {
 public:
  explicit StsClient(ClientOptions options) : client_(kStsService, std::move(options), false) {}

  Result<GetCallerIdentityOutput> GetCallerIdentity(const context::Context& ctx,
                                                    const GetCallerIdentityInput&) override {
    auto reply = client_.CallQuery(ctx, "GetCallerIdentity", kStsVersion, {});
    if (!reply) return Fail(reply.error());
    return GetCallerIdentityOutput{Child(reply->result, "Account"), Child(reply->result, "Arn"),
                                   Child(reply->result, "UserId")};
  }

 private:
  ServiceClient client_;
};

}  // namespace

std::unique_ptr<Sts> NewStsClient(ClientOptions options) {
  return std::make_unique<StsClient>(std::move(options));
}

}  // namespace aws
