// The refreshing cache in front of temporary credentials.
#include "pkg/aws/credentials/providers.h"

namespace credentials {

Result<Credentials> CachingProvider::Retrieve(const context::Context& ctx) {
  const auto now = clock_.Now();
  if (cached_ && (!cached_->expiration || now < *cached_->expiration - window_)) return *cached_;
  auto fresh = inner_->Retrieve(ctx);
  if (!fresh) {
    if (cached_ && cached_->expiration && now < *cached_->expiration) return *cached_;
    return fresh;
  }
  cached_ = *fresh;
  return fresh;
}

}  // namespace credentials
