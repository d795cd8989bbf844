#pragma once
// The simulator's command line: turns argv into the SimulatorConfig record and prints the
// banner, the usage screen and the configuration report. main() owns one instance, parses
// once at start-up and hands the record to the start-up code read-only.

#include "app/SimulatorConfig.h"

class CommandLine {
  public:
    // Fills the configuration from argv. Returns only when the command line is usable;
    // otherwise it ends the process: status 0 after "--version", "--help" or -h, status 1 with
    // a one-line message on standard error after a rejected value or argument count.
    // getopt keeps its scan state in globals, so this runs once per process.
    void parseCommandLine(int argc, char* argv[]);

    const SimulatorConfig& getConfig() const { return config; }

    // The banner followed by the settings that will be used, on standard output (flushed).
    void printConfiguration() const;

    // Program name, version and maker, then an empty line, on standard output.
    static void printBanner();
    // The banner and the usage screen on standard output, then exit status 0.
    [[noreturn]] static void printUsage();
    // "<program>: <message>! Try -h for help." on standard error, then exit status 1.
    [[noreturn]] static void exitWithUsageError(const char* message);

  private:
    void applyOption(int option, const char* value);
    // The long-only options; anything else is a usage error.
    void applyLongOption(int option, const char* value);
    // --learn and the --clone options.
    void applyLearnOption(int option, const char* value);
    void resolveProtocol(int positionalCount, char* const positional[]);
    static void checkAllowedFamilies(const SimulatorConfig& config);

    SimulatorConfig config;
};
