// kelvro: a Modbus diagnostic slave simulator. Reads its settings from the command line,
// reports them, and serves one transport until it is killed or a service cycle fails.

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/Simulator.h"
#include "app/cli/CommandLine.h"
#include "app/clone/CloneTool.h"
#include "app/clone/UpstreamReader.h"
#include "app/images/DataImages.h"
#include "app/model/ModelReport.h"
#include "app/model/ModelUnits.h"

// Started with standard input, output or error closed, the first socket, port or file the
// program opens would take that descriptor: log lines would go to a master's connection
// and writing them could raise SIGPIPE. /dev/null takes each closed one first.
static void openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor is fd itself; if even this fails, nothing helps.
            (void)open("/dev/null", O_RDWR);
        }
    }
}

// --check-model: the model's map on standard output and status 0, or one line naming the
// file, line and column on standard error and status 1.
static int checkModel(const char* path) {
    ModelUnits units;
    const std::string failure = units.load(path);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return EXIT_FAILURE;
    }
    ModelReport::print(stdout, units);
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

int main(int argc, char* argv[]) {
    openClosedStandardDescriptors();

    // The tables exist before anything else, whatever the command line says.
    Simulator& simulator = Simulator::instance();

    CommandLine commandLine;
    commandLine.parseCommandLine(argc, argv);
    // The tools print only their own output and serve nothing.
    if (commandLine.getConfig().model.checkFile != nullptr)
        return checkModel(commandLine.getConfig().model.checkFile);
    if (const CloneSettings& clone = commandLine.getConfig().clone; clone.endpoint != nullptr) {
        UpstreamEndpoint endpoint = clone.device;
        if (const std::string failure = endpoint.resolve(); !failure.empty()) {
            std::fprintf(stderr, "%s!\n", failure.c_str());
            return EXIT_FAILURE;
        }
        UpstreamSettings settings;
        settings.timeoutMs = static_cast<std::uint32_t>(commandLine.getConfig().upstream.timeoutMs);
        UpstreamReader device(endpoint, settings);
        return CloneTool::run(clone, device, endpoint.describe());
    }
    if (DataImages::isTool(commandLine.getConfig().images))
        return DataImages::runTool(commandLine.getConfig().images,
                                   commandLine.getConfig().model.file);
    commandLine.printConfiguration();

    // From here on every way out (a failed start-up, the end of the loop) shuts the server down.
    std::atexit(Simulator::shutdownServer);
    simulator.startServer(commandLine.getConfig());
    simulator.runServerLoop();
    // The loop only ends when a service cycle fails.
    return EXIT_FAILURE;
}
