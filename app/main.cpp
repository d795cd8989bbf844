// kelvro: a Modbus diagnostic slave simulator. Reads its settings from the command line,
// reports them, and serves one transport until it is killed or a service cycle fails.

#include <cstdlib>

#include "app/CommandLine.h"
#include "app/Simulator.h"

int main(int argc, char* argv[]) {
    // The tables exist before anything else, whatever the command line says.
    Simulator& simulator = Simulator::instance();

    CommandLine commandLine;
    commandLine.parseCommandLine(argc, argv);
    commandLine.printConfiguration();

    // From here on every way out (a failed start-up, the end of the loop) shuts the server down.
    std::atexit(Simulator::shutdownServer);
    simulator.startServer(commandLine.getConfig());
    simulator.runServerLoop();
    // The loop only ends when a service cycle fails.
    return EXIT_FAILURE;
}
