/*
 * Checks the logger down to the byte: line layout in several time zones, threshold and colours,
 * the record sink, the exit codes of the ending levels, and refusal of bad descriptors. FixedClock
 * gives the lines a known instant and ScopedTz a known zone, so the expected strings can be
 * literal. FileLogger sends real writes to a temporary file and reads them back, while the ending
 * levels run in death tests because they take the process with them.
 */
#include "cmd/opstools/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "pkg/errors/matchers.h"
#include "pkg/timeutil/fake_clock.h"

namespace opstools {
namespace {

using errors::IsOk;
using ::testing::Not;

// Sets the zone for one scope. The tzset call after each change makes the C library read TZ again;
// a test that compares local times needs one of these alive while the line is formatted.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    unsetenv("TZ");
    tzset();
  }
};

// The instant is 2021-05-14 16:30:00.007 UTC; the 7 ms show that milliseconds are padded to three
// digits.
std::shared_ptr<timeutil::FakeClock> FixedClock() {
  using namespace std::chrono;
  return std::make_shared<timeutil::FakeClock>(sys_days{year{2021} / 5 / 14} + hours{16} +
                                               minutes{30} + milliseconds{7});
}

// A logger writing into a temporary file, so that the bytes on a non-terminal can be read back.
class FileLogger {
 public:
  explicit FileLogger(bool verbose) {
    char path[] = "/tmp/opstools_logger_XXXXXX";
    fd_ = mkstemp(path);
    // mkstemp has replaced the X's in the array by now, so the copy holds the real file name,
    // which Contents and the destructor need.
    path_ = path;
    logger_.emplace(*BuildLogger(verbose, fd_, FixedClock()));
  }
  ~FileLogger() {
    close(fd_);
    unlink(path_.c_str());
  }
  ConsoleLogger& operator*() { return *logger_; }
  ConsoleLogger* operator->() { return &*logger_; }
  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  std::string path_;
  std::optional<ConsoleLogger> logger_;
};

TEST(LoggerTest, LineLayoutInUtcAndInAZoneWithAnOffset) {
  // FormatLine only returns the string, so the descriptor -1 is never written to.
  ConsoleLogger logger(Level::kInfo, -1, FixedClock());
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(logger.FormatLine(Level::kInfo, "hello"),
              "2021-05-14T16:30:00.007Z\t\x1b[34mINFO\x1b[0m\thello\n");
  }
  {
    // In a POSIX TZ string a positive number lies west of Greenwich: "PDT+7" is UTC-7, so 16:30
    // becomes 09:30 and the suffix is -0700.
    ScopedTz tz("PDT+7");
    EXPECT_EQ(logger.FormatLine(Level::kError, "bad"),
              "2021-05-14T09:30:00.007-0700\t\x1b[31mERROR\x1b[0m\tbad\n");
  }
  {
    // The minus sign means east: 16:30 plus 5:30 gives 22:00 and the suffix +0530.
    ScopedTz tz("IST-5:30");
    EXPECT_EQ(logger.FormatLine(Level::kDebug, "x"),
              "2021-05-14T22:00:00.007+0530\t\x1b[35mDEBUG\x1b[0m\tx\n");
  }
}

TEST(LoggerTest, ThresholdTemplatesAndColoursInAFile) {
  ScopedTz tz("UTC0");
  FileLogger quiet(false);
  quiet->Debugf("hidden");
  quiet->Infof("No secret argument provided, found SECRET_NAME environment variable %s", "s1");
  // With an empty template the argument itself is the whole message.
  quiet->Warnf("", "only argument");
  quiet->Errorf("Tidewheel terminated with error: %s", errors::Wrap(errors::Error("b"), "a"));
  EXPECT_EQ(
      quiet.Contents(),
      "2021-05-14T16:30:00.007Z\t\x1b[34mINFO\x1b[0m\t"
      "No secret argument provided, found SECRET_NAME environment variable s1\n"
      "2021-05-14T16:30:00.007Z\t\x1b[33mWARN\x1b[0m\tonly argument\n"
      "2021-05-14T16:30:00.007Z\t\x1b[31mERROR\x1b[0m\tTidewheel terminated with error: a: b\n");

  FileLogger verbose(true);
  verbose->Debugf("shown %d", 3);
  EXPECT_EQ(verbose.Contents(), "2021-05-14T16:30:00.007Z\t\x1b[35mDEBUG\x1b[0m\tshown 3\n");
}

// With -verbose the process-wide records reach the console: message, then quoted fields.
TEST(LoggerTest, ConsoleSinkWritesRecordsAtTheirLevelWithTheirFields) {
  ScopedTz tz("UTC0");
  FileLogger file(true);
  // The sink takes over the logger, but the file object keeps the descriptor and the path, so it
  // must outlive the sink and can still read the contents.
  ConsoleSink sink(std::move(*file), true);
  // One field of each kind: the text and the error come out quoted, the number bare.
  sink.Write({logging::Level::kDebug,
              "retrying AWS request",
              {{"operation", std::string("KMS GenerateRandom")},
               {"waitMs", int64_t{250}},
               {"error", errors::Wrap(errors::Error("HTTP 503"), "KMS GenerateRandom")}}});
  sink.Write({logging::Level::kError, "key check failed", {}});
  EXPECT_EQ(file.Contents(),
            "2021-05-14T16:30:00.007Z\t\x1b[35mDEBUG\x1b[0m\tretrying AWS request "
            "operation=\"KMS GenerateRandom\" waitMs=250 error=\"KMS GenerateRandom: HTTP 503\"\n"
            "2021-05-14T16:30:00.007Z\t\x1b[31mERROR\x1b[0m\tkey check failed\n");

  // Without -verbose the audit trail and the warnings: the errors are the final line's to tell.
  FileLogger quiet(false);
  // Of the four records below only info and warn may appear. The error ranks above the logger's
  // threshold, so its absence shows that the sink itself filters it.
  ConsoleSink warnings(std::move(*quiet), false);
  warnings.Write({logging::Level::kDebug, "step", {}});
  warnings.Write({logging::Level::kError, "key check failed", {}});
  warnings.Write({logging::Level::kInfo, "corvane_readonly: rotated", {}});
  warnings.Write({logging::Level::kWarn, "slot 2's public key is not its private key's", {}});
  EXPECT_EQ(quiet.Contents(),
            "2021-05-14T16:30:00.007Z\t\x1b[34mINFO\x1b[0m\tcorvane_readonly: rotated\n"
            "2021-05-14T16:30:00.007Z\t\x1b[33mWARN\x1b[0m\tslot 2's public "
            "key is not its private key's\n");
}

TEST(LoggerDeathTest, FatalExitsOneAndPanicsExitTwoAfterTheirLine) {
  const auto logOn = [](Level level) {
    ConsoleLogger(Level::kInfo, STDERR_FILENO, FixedClock()).Log(level, "it ended %s", {"here"});
    // Reached only if Log returns; status 9 matches none of the expected codes, so the test would
    // fail.
    std::exit(9);
  };
  EXPECT_EXIT(logOn(Level::kFatal), ::testing::ExitedWithCode(1),
              "\t\x1b\\[31mFATAL\x1b\\[0m\tit ended here\n$");
  EXPECT_EXIT(logOn(Level::kDPanic), ::testing::ExitedWithCode(2), "DPANIC.*it ended here");
  EXPECT_EXIT(logOn(Level::kPanic), ::testing::ExitedWithCode(2), "PANIC.*it ended here");
}

TEST(LoggerTest, BuildFailsOnAnUnwritableDescriptorAndTheFallbackLineHasItsLayout) {
  // The descriptor is open and valid, so this reaches the access mode check and not the fcntl
  // failure that the next case meets.
  const int readOnly = open("/dev/null", O_RDONLY);
  EXPECT_THAT(BuildLogger(false, readOnly, FixedClock()), Not(IsOk()));
  close(readOnly);
  EXPECT_THAT(BuildLogger(false, 1000, FixedClock()), Not(IsOk()));  // not open at all

  ScopedTz tz("PDT+7");
  // The fallback layout has slashes, local time without milliseconds and no zone suffix.
  EXPECT_EQ(FallbackLine(FixedClock()->Now(), errors::Error("open stderr: bad file descriptor")),
            "2021/05/14 09:30:00 failed to build logger: open stderr: bad file descriptor\n");
}

}  // namespace
}  // namespace opstools
