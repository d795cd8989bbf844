#include "app/Simulator.h"

#include <cstdio>
#include <cstdlib>

#include "net/MbusRtuOverTcpSlaveProtocol.h"
#include "net/MbusTcpSlaveProtocol.h"
#include "net/MbusUdpSlaveProtocol.h"
#include "serial/MbusAsciiSlaveProtocol.h"
#include "serial/MbusRtuSlaveProtocol.h"

Simulator& Simulator::instance() {
    static Simulator simulator;
    return simulator;
}

Simulator::Simulator() {
    // Cheap: a table commits no memory for its registers and bits until a master uses them.
    for (int address = 0; address < TABLE_COUNT; ++address) {
        diagnosticTables[address] = std::make_unique<DiagnosticMbusDataTable>(address);
    }
}

std::unique_ptr<MbusSlaveServer> Simulator::createServer(SimulatorProtocol protocol) {
    switch (protocol) {
        case PROTOCOL_RTU: return std::make_unique<MbusRtuSlaveProtocol>();
        case PROTOCOL_ASCII: return std::make_unique<MbusAsciiSlaveProtocol>();
        case PROTOCOL_UDP: return std::make_unique<MbusUdpSlaveProtocol>();
        case PROTOCOL_RTU_OVER_TCP: return std::make_unique<MbusRtuOverTcpSlaveProtocol>();
        case PROTOCOL_TCP:
        case PROTOCOL_NONE: break;  // the command line always resolves the protocol
    }
    return std::make_unique<MbusTcpSlaveProtocol>();
}

void Simulator::mapTables(const SimulatorConfig& config) {
    // Each address gets its own table. Address 0 is the broadcast address on a serial line,
    // where the serial servers refuse a table for it.
    if (config.slaveAddress == -1) {
        const int first = isSerialProtocol(config.protocol) ? 1 : 0;
        for (int address = first; address < TABLE_COUNT; ++address) {
            (void)server->mapDataTable(address, diagnosticTables[address].get());
        }
    } else {
        const int address = config.slaveAddress;
        (void)server->mapDataTable(address, diagnosticTables[address].get());
    }
}

ResultCode Simulator::configureAndOpen(const SimulatorConfig& config) {
    // Only the result of the opening call decides; the settings before it are not checked.
    if (isSerialProtocol(config.protocol)) {
        auto* serial = static_cast<MbusSerialServerBase*>(server.get());
        if (config.protocol == PROTOCOL_RTU) {
            (void)static_cast<MbusRtuSlaveProtocol*>(serial)->setGapTolerance(
                static_cast<std::uint64_t>(config.gapToleranceMs));
        }
        if (config.rs485DelayMs > 0) {
            (void)serial->setRs485Delay(static_cast<std::uint32_t>(config.rs485DelayMs));
        }
        return serial->openSerial(config.serialPortName, config.baudRate, config.dataBits,
                                  config.stopBits, config.parity);
    }

    auto* ip = static_cast<MbusIpServerBase*>(server.get());
    ip->setMasterValidator(validateMasterIpAddr);
    (void)ip->setListenPort(static_cast<std::uint16_t>(config.tcpPort));
    if (config.protocol != PROTOCOL_UDP) {
        (void)static_cast<MbusTcpSlaveProtocol*>(ip)->setIdleTimeout(
            static_cast<std::uint64_t>(config.connectionTimeoutMs));
    }
    return ip->startListening();
}

void Simulator::startServer(const SimulatorConfig& config) {
    server = createServer(config.protocol);
    mapTables(config);
    (void)server->setMasterTimeout(static_cast<std::uint64_t>(config.masterTimeoutMs));

    const ResultCode result = configureAndOpen(config);
    if (result == RESULT_SUCCESS) {
        std::puts("Server started up successfully.");
        return;
    }
    if (result == ERR_ILLEGAL_ARGUMENT) {
        std::fputs("Configuration setting not supported!\n", stderr);
    } else {
        std::fprintf(stderr, "%s!\n", getResultText(result));
    }
    std::exit(EXIT_FAILURE);
}

void Simulator::runServerLoop() {
    std::puts("Listening to network (Ctrl-C to stop)");
    std::fflush(stdout);
    for (;;) {
        const ResultCode result = server->serveOnce();
        if (result != RESULT_SUCCESS) {
            std::fprintf(stderr, "%s!\n", getResultText(result));
            return;
        }
        // A dot per cycle shows that the simulator is alive; flushed at once so it shows.
        std::fputc('.', stdout);
        std::fflush(stdout);
    }
}

void Simulator::shutdownServer() {
    std::puts("Shutting down server.");
    instance().server.reset();
}

int Simulator::validateMasterIpAddr(const char* masterAddress) {
    std::printf("\nvalidateMasterIpAddr: accepting connection from %s\n", masterAddress);
    return 1;
}
