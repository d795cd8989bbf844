#pragma once
// kelvro --clone: reads a device through a DeviceReader (DeviceCloner) and writes the model
// of it to --clone-out or standard output, saying on standard error what it reads as it goes:
// one line updated in place on a terminal, a line per table read otherwise. A device that
// does not answer ends it with one line and status 1; the time limit ends it with what was
// found, said so, and status 0.

#include <cstdio>
#include <string>

#include "app/SimulatorConfig.h"
#include "app/clone/DeviceReader.h"

struct CloneTool {
    // deviceName: the endpoint as messages and the model's header name it.
    [[nodiscard]] static int run(const CloneSettings& settings, DeviceReader& device,
                                 const std::string& deviceName);
};
