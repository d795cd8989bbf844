#pragma once
// A whole file written under a temporary name beside its own, flushed to the disk, and
// renamed over the name: a reader of the name sees the old file or the new one, never a
// part of either. For the files other programs wait for or read back (the port file,
// learned and cloned models).

#include <sys/types.h>

#include <string>
#include <string_view>

class ReplacedFile {
  public:
    enum class Step { NONE, CREATE, WRITE, RENAME };

    // Writes text to path with mode. On a failure the temporary file is removed and the
    // result says which step failed, with its errno.
    [[nodiscard]] static ReplacedFile write(const std::string& path, std::string_view text,
                                            mode_t mode);

    [[nodiscard]] bool ok() const { return failed == Step::NONE; }

    Step failed = Step::NONE;
    int error = 0;
    // The temporary name beside path, for messages.
    std::string temporary;
};
