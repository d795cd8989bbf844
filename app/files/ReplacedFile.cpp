#include "app/files/ReplacedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// All of text to fd; 0 or the errno of the failed write.
int writeAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

ReplacedFile ReplacedFile::write(const std::string& path, std::string_view text, mode_t mode) {
    ReplacedFile file;
    // In the same directory, so that the rename replaces the name in one step.
    file.temporary = path + ".XXXXXX";
    const int fd = mkstemp(file.temporary.data());
    if (fd < 0) {
        file.failed = Step::CREATE;
        file.error = errno;
        return file;
    }
    // mkstemp makes the file 0600.
    int error = fchmod(fd, mode) != 0 ? errno : writeAll(fd, text);
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        file.failed = Step::WRITE;
    } else if (std::rename(file.temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        file.failed = Step::RENAME;
    }
    file.error = error;
    if (error != 0) (void)unlink(file.temporary.c_str());
    return file;
}
