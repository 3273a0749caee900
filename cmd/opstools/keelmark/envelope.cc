/*
 * Turns a run's record into the text printed on standard output. RecordJson and RecordText render
 * the same eight fields in the same order, and MakeEnvelope picks one of four layouts by whether
 * the run failed and whether the JSON exists. ForcedStop goes through MakeEnvelope too, so a stop
 * by SIGQUIT prints the layout of a failed run.
 */
#include "cmd/opstools/keelmark/envelope.h"

#include "cmd/opstools/gofmt.h"
#include "pkg/jsontext/jsontext.h"

namespace keelmark_entry {

std::string RecordJson(const keelmark::NewSFAccountOutput& out) {
  return jsontext::Indented({
      {"Success", out.Success},
      {"AccountCreated", out.AccountCreated},
      {"SecretCreated", out.SecretCreated},
      {"Mode", out.Mode},
      {"URL", out.URL},
      {"SecretARN", out.SecretARN},
      {"TargetAccount", out.TargetAccount},
      {"CommandRun", out.CommandRun},
  });
}

// An empty value keeps its separators, so an empty SecretARN leaves two blanks between URL and
// TargetAccount.
std::string RecordText(const keelmark::NewSFAccountOutput& out) {
  const auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  return "&{" + b(out.Success) + " " + b(out.AccountCreated) + " " + b(out.SecretCreated) + " " +
         out.Mode + " " + out.URL + " " + out.SecretARN + " " + out.TargetAccount + " " +
         out.CommandRun + "}";
}

Envelope MakeEnvelope(const keelmark::NewSFAccountOutput& out,
                      const std::optional<errors::Error>& runError,
                      const Result<std::string>& json) {
  using opstools::Sprintf;
  if (!runError) {
    if (json) return {Sprintf("\nOPSTOOL_OUTPUT: %s\n", {*json}), 0};
    return {Sprintf("Could not marshal success output: %s, %v",
                    {json.error().String(), RecordText(out)}),
            0};
  }
  // A failure that could be serialised still gives status 0; main then puts the signal's status in
  // its place if the run was interrupted.
  if (json) return {Sprintf("\nError: %s\nOPSTOOL_OUTPUT: %s", {runError->String(), *json}), 0};
  return {Sprintf("Could not marshal error output: %s,  %s, %v",
                  {json.error().String(), runError->String(), RecordText(out)}),
          1};
}

ForcedStopText ForcedStop(const keelmark::NewSFAccountOutput& out, const std::string& stores) {
  const std::string error = "stopped by SIGQUIT; " + stores;
  // Only the text is taken from the envelope; its exit status is dropped.
  return {"keelmark: " + error + "\n",
          MakeEnvelope(out, errors::Error(error), RecordJson(out)).text};
}

}  // namespace keelmark_entry
