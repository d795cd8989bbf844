/*
 * Collects each listening service and its port in the order added, and renders them as one report
 * line or as NAME_PORT=port lines written to a file.
 */
#include "app/readiness/ChosenPorts.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "app/files/ReplacedFile.h"

// The file is for every user's scripts, as an ordinary new file would be.
static constexpr mode_t PORT_FILE_MODE = 0644;

void ChosenPorts::add(const char* service, std::uint16_t port) {
    entries.push_back({service, port});
}

void ChosenPorts::printReport(std::FILE* out) const {
    std::fputs("Port configuration: ", out);
    const char* separator = "";
    for (const Entry& entry : entries) {
        std::fprintf(out, "%s%s = %u", separator, entry.service, entry.port);
        separator = ", ";
    }
    std::fputc('\n', out);
}

std::string ChosenPorts::fileText() const {
    std::string text;
    for (const Entry& entry : entries) {
        // Each letter goes through unsigned char, as toupper requires, so "modbus" becomes MODBUS.
        for (const char* letter = entry.service; *letter != '\0'; ++letter)
            text += static_cast<char>(std::toupper(static_cast<unsigned char>(*letter)));
        text += "_PORT=" + std::to_string(entry.port) + "\n";
    }
    return text;
}

int ChosenPorts::writeFile(const char* path) const {
    // Only the error of ReplacedFile's result is returned, 0 on success.
    return ReplacedFile::write(path, fileText(), PORT_FILE_MODE).error;
}
