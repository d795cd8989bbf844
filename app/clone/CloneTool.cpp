/*
 * Runs one clone from start to finish. It checks the output path, lets DeviceCloner fill a
 * LearnedMap under a ClonePacer, renders the map with ModelWriter and writes it out, then reports
 * on standard error. CloneProgress holds the pacer and the map by reference, so each progress line
 * shows the live elapsed time, request count and point count.
 */
#include "app/clone/CloneTool.h"

#include <unistd.h>

#include <cstdlib>

#include "app/clone/ClonePacer.h"
#include "app/clone/DeviceCloner.h"
#include "app/learn/LearnedMap.h"
#include "app/model/ModelWriter.h"

namespace {

// Says what is being read: on a terminal one line rewritten in place, else a line per step.
class CloneProgress {
  public:
    explicit CloneProgress(const ClonePacer& requestPacer, const LearnedMap& learned)
        : pacer(requestPacer), map(learned), terminal(isatty(STDERR_FILENO) == 1) {}

    void update(const std::string& text, bool stepDone) {
        // Off a terminal only finished steps are printed, one line each.
        if (!terminal && !stepDone) return;
        // A terminal is rewritten at most ten times a second, however fast the reads.
        const std::int64_t now = pacer.elapsedMs();
        if (!stepDone && shown && now - shownAtMs < REFRESH_MS) return;
        shownAtMs = now;
        // On a terminal the line starts with a carriage return and ends with an
        // erase-to-end-of-line sequence instead of a newline, so the next update overwrites it.
        std::fprintf(stderr, "%s[%.1f s, %llu requests, %zu points] %s%s", terminal ? "\r" : "",
                     static_cast<double>(pacer.elapsedMs()) / 1000.0,
                     static_cast<unsigned long long>(pacer.requests()), map.pointCount(),
                     text.c_str(), terminal ? "\033[K" : "\n");
        std::fflush(stderr);
        // Only a terminal line is left open; elsewhere each line ends in a newline, so finish has
        // nothing to end.
        shown = terminal;
    }
    // Ends the line rewritten in place, so that what follows starts on its own.
    void finish() {
        if (shown) std::fputc('\n', stderr);
        shown = false;
    }

  private:
    const ClonePacer& pacer;
    const LearnedMap& map;
    static constexpr std::int64_t REFRESH_MS = 100;
    const bool terminal;
    bool shown = false;
    std::int64_t shownAtMs = 0;
};

// An empty list names unit 1, the unit DeviceCloner reads when none is given.
std::string unitsText(const UnitList& units) { return units.empty() ? "1" : units.format(); }

}  // namespace

int CloneTool::run(const CloneSettings& settings, DeviceReader& device,
                   const std::string& deviceName) {
    // Checked before any request is sent, so an unwritable path fails at once rather than after
    // the whole read.
    if (settings.outFile != nullptr) {
        const std::string failure = ModelWriter::checkWritable(settings.outFile);
        if (!failure.empty()) {
            std::fprintf(stderr, "%s!\n", failure.c_str());
            return EXIT_FAILURE;
        }
    }
    LearnedMap map;
    ClonePacer pacer(settings.rate, settings.timeLimitMs);
    CloneProgress progress(pacer, map);
    DeviceCloner cloner(device, pacer, map, [&progress](const std::string& text, bool done) {
        progress.update(text, done);
    });
    const DeviceCloner::Outcome outcome = cloner.clone(settings.units, settings.ranges);
    // Called before every message below.
    progress.finish();
    if (outcome == DeviceCloner::Outcome::FAILED) {
        std::fprintf(stderr, "Cannot clone %s: %s!\n", deviceName.c_str(),
                     cloner.failure().c_str());
        return EXIT_FAILURE;
    }
    // A model plays at least one device.
    if (map.unitCount() == 0) {
        std::fprintf(stderr, "Cannot clone %s: no unit answered in time!\n", deviceName.c_str());
        return EXIT_FAILURE;
    }
    const std::string text = ModelWriter::text(
        map.model(), "Cloned by kelvro from " + deviceName + ", units " +
                         unitsText(settings.units) +
                         ": one point per address that answered, with the value read;\n"
                         "other addresses answer exception 02.");
    if (settings.outFile != nullptr) {
        const std::string failure = ModelWriter::writeFile(settings.outFile, text);
        if (!failure.empty()) {
            std::fprintf(stderr, "%s!\n", failure.c_str());
            return EXIT_FAILURE;
        }
    } else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
               std::fflush(stdout) != 0) {
        return EXIT_FAILURE;
    }
    // A run cut short by the time limit still writes the model and exits with status 0; only this
    // note tells it apart.
    if (outcome == DeviceCloner::Outcome::TIME_UP)
        std::fprintf(stderr, "Time limit of %g s reached: the model holds what was found so far\n",
                     static_cast<double>(settings.timeLimitMs) / 1000.0);
    std::fprintf(stderr, "Clone of %s: %zu units, %zu points, %llu requests in %.1f s%s%s\n",
                 deviceName.c_str(), map.unitCount(), map.pointCount(),
                 static_cast<unsigned long long>(pacer.requests()),
                 static_cast<double>(pacer.elapsedMs()) / 1000.0,
                 settings.outFile != nullptr ? ", written to " : "",
                 settings.outFile != nullptr ? settings.outFile : "");
    return EXIT_SUCCESS;
}
