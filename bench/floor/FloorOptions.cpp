/*
 * Parses the floor server's flags with getopt. Any unknown flag, bad value or leftover argument
 * prints the usage with the program's name and fails. Checks that depend on several flags run only
 * after the loop, because the flags may come in any order.
 */
#include "bench/floor/FloorOptions.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char USAGE[] =
    "Usage: %s -m tcp|udp|enc -p PORT [-k] [-q] [-u DEVICE_PORT]\n"
    "Answers Read Holding Registers (unit 1, 10 registers) with canned replies on 127.0.0.1,\n"
    "with the system calls kelvro makes per request; runs until SIGTERM.\n"
    "  -m MODE  tcp (MBAP over TCP), udp (MBAP datagrams) or enc (RTU frames over TCP)\n"
    "  -p PORT  port to listen on\n"
    "  -k       socket buffer sizes as kelvro sets them instead of the kernel's defaults\n"
    "  -q       write nothing to standard output (kelvro writes its log per request)\n"
    "  -u PORT  tcp: relay every request to the device on 127.0.0.1:PORT and its reply\n"
    "           back, as a bare pass-through would, instead of answering\n";

static bool parsePort(const char* text, std::uint16_t& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Rejects text with trailing characters and anything outside 1 to 65535: "80x", "0" and an
    // empty string (which leaves value 0) all fail.
    if (*end != '\0' || value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool parseFloorOptions(int argc, char** argv, FloorOptions& options) {
    // A fixed name stands in when argv is empty, so the usage's %s still gets a string.
    const char* program = argc > 0 ? argv[0] : "kelvro_floor_server";
    bool portGiven = false;
    int option = 0;
    // The colons mark m, p and u as taking a value; h falls to the default case and prints the
    // usage.
    while ((option = getopt(argc, argv, "m:p:kqu:h")) != -1) {
        switch (option) {
            case 'm':
                if (std::strcmp(optarg, "tcp") == 0) {
                    options.transport = FloorOptions::Transport::TCP;
                } else if (std::strcmp(optarg, "udp") == 0) {
                    options.transport = FloorOptions::Transport::UDP;
                } else if (std::strcmp(optarg, "enc") == 0) {
                    options.transport = FloorOptions::Transport::RTU_OVER_TCP;
                } else {
                    std::fprintf(stderr, USAGE, program);
                    return false;
                }
                break;
            case 'p':
                if (!parsePort(optarg, options.port)) {
                    std::fprintf(stderr, USAGE, program);
                    return false;
                }
                portGiven = true;
                break;
            case 'u':
                if (!parsePort(optarg, options.devicePort)) {
                    std::fprintf(stderr, USAGE, program);
                    return false;
                }
                break;
            case 'k':
                options.kelvroBuffers = true;
                break;
            case 'q':
                options.quiet = true;
                break;
            default:
                std::fprintf(stderr, USAGE, program);
                return false;
        }
    }
    // A device port is allowed only with -m tcp; with no -u (port 0) any mode passes. The check
    // sits after the loop because -u may come before -m.
    const bool relayOverTcp =
        options.devicePort == 0 || options.transport == FloorOptions::Transport::TCP;
    // optind short of argc means positional arguments were left over.
    if (!portGiven || optind != argc || !relayOverTcp) {
        std::fprintf(stderr, USAGE, program);
        return false;
    }
    return true;
}
