#include "app/readiness/ChosenPorts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
        for (const char* letter = entry.service; *letter != '\0'; ++letter)
            text += static_cast<char>(std::toupper(static_cast<unsigned char>(*letter)));
        text += "_PORT=" + std::to_string(entry.port) + "\n";
    }
    return text;
}

// Writes all of text to fd; returns 0 or the errno of the failed write.
static int writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

int ChosenPorts::writeFile(const char* path) const {
    // In the same directory, so that the rename replaces the name in one step.
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return errno;
    int error = fchmod(fd, PORT_FILE_MODE) != 0 ? errno : writeAll(fd, fileText());
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path) != 0) error = errno;
    if (error != 0) (void)unlink(temporary.c_str());
    return error;
}
