// The frame both tools are built on: the program-wide flag set with its usage printer, and the
// console logger.
#pragma once

#include <string>
#include <vector>

#include "cmd/opstools/flags.h"
#include "cmd/opstools/logger.h"

namespace opstools {

// The one program-wide flag set; its output is standard error.
FlagSet& CommandLine();

// Installs the usage printer of the program-wide flag set. It prints nothing itself. The printer
// writes "<base name of argv[0]> <banner formatted with args>\nUsage:\n" and the flag list.
void SetUsage(std::string banner, std::vector<std::string> args);

// Writes the usage text of `flags` for a program started as `argv0`.
void PrintUsage(const FlagSet& flags, const std::string& argv0, const std::string& banner);

// Parses argv[1..] with the program-wide flag set. Returns only on success: help exits with
// status 0, a command-line error with status 2 (message and usage already written).
void ParseCommandLine(int argc, char** argv);

// The console logger at info level, or debug when `verbose`. When it cannot be built, writes
// the fallback line to standard error and exits with status 1. The warnings of the process-wide
// logger go to standard error too, and with `verbose` all its records (ConsoleSink).
ConsoleLogger MustBuildLogger(bool verbose);

}  // namespace opstools
