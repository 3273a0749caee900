/*
 * Checks that a record reaches a sink only while a ScopedSink keeps it installed, with level,
 * message and typed fields intact.
 */
#include "pkg/log/log.h"

#include <gtest/gtest.h>

namespace logging {
namespace {

TEST(LogTest, DiscardsUntilASinkIsInstalledAndAfterItIsRemoved) {
  Error("dropped before");
  // The test holds its own reference, so the records outlive the guard.
  auto sink = std::make_shared<RecordingSink>();
  {
    ScopedSink guard(sink);
    Error("kept", {{"error", errors::Error("boom")}, {"port", int64_t{443}}});
  }
  Error("dropped after");

  ASSERT_EQ(sink->records.size(), 1u);
  const Record& r = sink->records[0];
  EXPECT_EQ(r.level, Level::kError);
  EXPECT_EQ(r.message, "kept");
  ASSERT_EQ(r.fields.size(), 2u);
  EXPECT_EQ(r.fields[0].name, "error");
  EXPECT_EQ(std::get<errors::Error>(r.fields[0].value).String(), "boom");
  EXPECT_EQ(std::get<int64_t>(r.fields[1].value), 443);
}

}  // namespace
}  // namespace logging
