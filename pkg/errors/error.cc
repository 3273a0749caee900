#include "pkg/errors/error.h"

#include "pkg/errors/outcome.h"

namespace errors {

std::string Error::String() const {
  std::string out = message_;
  for (const Error* cur = cause_.get(); cur != nullptr; cur = cur->cause_.get()) {
    // A context that ends in a colon of its own (a fixed text) gets no second one.
    out += out.ends_with(':') ? " " : ": ";
    out += cur->message_;
  }
  return out;
}

Error Wrap(Error cause, std::string context) {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Wrap(Error cause, std::string context, Kind kind) {
  Error e = Wrap(std::move(cause), std::move(context));
  e.kind_ = std::move(kind);
  return e;
}

Error NewRootSessionFailure(std::string text) { return Error(text, RootSessionFailure{{text}}); }

Error NewPrimaryKVError(std::string text) { return Error(text, PrimaryKVError{{text}}); }

Error NewCompleteKVError(std::string text) { return Error(text, CompleteKVError{{text}}); }

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kApplied:
      return "applied";
    case Outcome::kNotApplied:
      return "not applied";
    case Outcome::kUnknown:
      return "unknown";
    case Outcome::kLeftToOther:
      return "left to another run";
  }
  return "unknown";
}

}  // namespace errors
