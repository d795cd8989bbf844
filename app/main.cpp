// kelvro: a Modbus diagnostic slave simulator. Reads its settings from the command line,
// reports them, and serves one transport until it is killed or a service cycle fails.

#include "app/CommandLine.h"

int main(int argc, char* argv[]) {
    CommandLine commandLine;
    commandLine.parseCommandLine(argc, argv);
    commandLine.printConfiguration();
    return 0;
}
