// kelvro_floor_server: the floor of the load benchmark, the least a server can cost per
// request while making the system calls kelvro makes: select, receive, send and one write
// of kelvro's log output, with canned replies and no Modbus processing at all. kelvro's CPU
// time per request is judged against it transport by transport.
//
// With -u, the floor of the pass-through instead: a bare relay to a device.
//
// Usage: kelvro_floor_server -m tcp|udp|enc -p PORT [-k] [-q] [-u DEVICE_PORT]
//   (listens on 127.0.0.1 only; stop it with SIGTERM)

#include "bench/floor/DatagramFloor.h"
#include "bench/floor/FloorOptions.h"
#include "bench/floor/FloorSocket.h"
#include "bench/floor/RelayFloor.h"
#include "bench/floor/StreamFloor.h"

int main(int argc, char** argv) {
    FloorOptions options;
    if (!parseFloorOptions(argc, argv, options)) return 1;
    if (options.quiet) silenceLog();
    if (options.devicePort != 0) return RelayFloor(options).run();
    if (options.transport == FloorOptions::Transport::UDP) return DatagramFloor(options).run();
    return StreamFloor(options).run();
}
