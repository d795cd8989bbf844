// kelvro: a Modbus diagnostic slave simulator. Reads its settings from the command line,
// reports them, and serves one transport until it is killed or a service cycle fails.

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include "app/Simulator.h"
#include "app/cli/CommandLine.h"
#include "app/images/DataImages.h"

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

int main(int argc, char* argv[]) {
    openClosedStandardDescriptors();

    // The tables exist before anything else, whatever the command line says.
    Simulator& simulator = Simulator::instance();

    CommandLine commandLine;
    commandLine.parseCommandLine(argc, argv);
    // The image tools print only their own output and serve nothing.
    if (DataImages::isTool(commandLine.getConfig().images))
        return DataImages::runTool(commandLine.getConfig().images);
    commandLine.printConfiguration();

    // From here on every way out (a failed start-up, the end of the loop) shuts the server down.
    std::atexit(Simulator::shutdownServer);
    simulator.startServer(commandLine.getConfig());
    simulator.runServerLoop();
    // The loop only ends when a service cycle fails.
    return EXIT_FAILURE;
}
