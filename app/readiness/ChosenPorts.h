#pragma once
// The ports the server listens on once it has started, for the people and scripts that
// could not know them beforehand (--any-port): a line of the start-up report and the
// --port-file. The start-up code adds one entry per listening service, then reports.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class ChosenPorts {
  public:
    // service: lower-case word, "modbus" or "http"; it names the report's entry and, in
    // upper case with "_PORT" after it, the file's variable.
    void add(const char* service, std::uint16_t port);

    // "Port configuration: modbus = 40123, http = 8080" and a newline.
    void printReport(std::FILE* out) const;

    // "MODBUS_PORT=40123" lines, one per entry: a shell can source them, a CI job append
    // them to its environment file.
    [[nodiscard]] std::string fileText() const;

    // Writes fileText() to path as a ReplacedFile, so that a reader that waits for the name
    // never sees a partial file. Returns 0, or the errno of the step that failed.
    [[nodiscard]] int writeFile(const char* path) const;

  private:
    struct Entry {
        const char* service;
        std::uint16_t port;
    };
    std::vector<Entry> entries;
};
