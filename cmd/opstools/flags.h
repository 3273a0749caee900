// A command-line flag set with Go's flag syntax, messages and usage listing.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace opstools {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // `output` receives error messages and the usage text.
  FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(&output) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare a flag; the returned reference holds its value and stays valid for the set's life.
  bool& Bool(const std::string& name, bool value, std::string usage);
  std::string& String(const std::string& name, std::string value, std::string usage);

  // Replaces the printer run for help and after every error.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void SetName(std::string name) { name_ = std::move(name); }
  void SetOutput(std::ostream& output) { output_ = &output; }
  // Makes an argument left after the flags a command-line error ("unexpected argument: ..."),
  // for a program that takes none: a stray word would otherwise end the flags in silence.
  void RefuseArgs() { refuseArgs_ = true; }

  // Parses `args` (without the program name). kHelp: -h or -help was given and the usage ran.
  // kError: the message and then the usage were written to the output.
  [[nodiscard]] Outcome Parse(const std::vector<std::string>& args);

  // Writes the flag list in byte order of the names.
  void PrintDefaults() const;

  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] std::ostream& Output() const { return *output_; }

 private:
  struct Flag {
    std::string usage;
    std::string defaultText;
    bool* boolValue = nullptr;         // set for a boolean flag
    std::string* textValue = nullptr;  // set for a text flag
  };

  Outcome Fail(const std::string& message);
  void RunUsage() const;

  std::string name_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::map<std::string, Flag> flags_;
  std::deque<bool> bools_;  // deques keep the references handed out stable
  std::deque<std::string> texts_;
  std::vector<std::string> rest_;
  bool refuseArgs_ = false;
};

}  // namespace opstools
