// The result envelope that keelmark writes on standard output.
#pragma once

#include <optional>
#include <string>

#include "internal/log_analysis/datalake/snowflake/keelmark/keelmark.h"
#include "pkg/errors/error.h"

namespace keelmark_entry {

// The record as JSON: tab-indented, keys in field order.
[[nodiscard]] std::string RecordJson(const keelmark::NewSFAccountOutput& out);

// The record in its default text form: "&{" and the eight values separated by blanks, "}".
[[nodiscard]] std::string RecordText(const keelmark::NewSFAccountOutput& out);

struct Envelope {
  std::string text;  // written to standard output with one write
  int exitStatus;    // 0, or 1 when neither the run nor the serialisation succeeded
};

// The envelope for a run that returned `runError` (none on success) and a serialisation
// attempt `json`.
[[nodiscard]] Envelope MakeEnvelope(const keelmark::NewSFAccountOutput& out,
                                    const std::optional<errors::Error>& runError,
                                    const Result<std::string>& json);

// What SIGQUIT writes at a given moment of the run: on standard error one line,
// "keelmark: stopped by SIGQUIT; " and `stores` (what each store may hold); on standard output
// the failure envelope with the record as it stands and "stopped by SIGQUIT; " and `stores` as
// its error.
struct ForcedStopText {
  std::string toStderr;
  std::string toStdout;
};
[[nodiscard]] ForcedStopText ForcedStop(const keelmark::NewSFAccountOutput& out,
                                        const std::string& stores);

}  // namespace keelmark_entry
