#include "app/Simulator.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/ProgramInfo.h"
#include "app/model/ModelWriter.h"
#include "app/readiness/ChosenPorts.h"
#include "app/readiness/ServiceNotifier.h"
#include "net/IpAddress.h"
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
    static const DeviceIdentity identity{MAKER_NAME, MAKER_URL, getLibraryVersion(), PROGRAM_NAME};
    // Cheap: a table commits no memory for its registers and bits until a master uses them.
    for (int address = 0; address < TABLE_COUNT; ++address) {
        diagnosticTables[address] = std::make_unique<DiagnosticMbusDataTable>(address, identity);
    }
}

template <class Server>
Server& Simulator::installServer(const SimulatorConfig& config) {
    // Stored before it is configured, so that the exit hook destroys it even when
    // configuring or opening fails.
    auto created = std::make_unique<Server>();
    Server& typed = *created;
    server = std::move(created);
    server->setFrameObserver(frameObserver);
    server->setFaultInjector(faultPlan.get());
    server->setTimedWork(motionTimer.get());
    server->setServiceLock(serviceLock.get());
    server->setPassThrough(upstreamGate.get());
    mapTables(config);
    (void)server->setMasterTimeout(static_cast<std::uint64_t>(config.masterTimeoutMs));
    if (config.gatewayExceptions) server->setGatewayExceptions(true);
    return typed;
}

void Simulator::mapTables(const SimulatorConfig& config) {
    // A model's units play its devices; the other units answer from the default image only
    // when -a or --units names them.
    if (!modelUnits || config.model.unitsGiven) mapDiagnosticTables(config);
    if (!modelUnits) return;
    for (int address = 0; address < TABLE_COUNT; ++address) {
        ModelTable* table = modelUnits->table(address);
        if (table != nullptr && !passesUnit(config, address))
            (void)server->mapDataTable(address, table);
    }
}

bool Simulator::passesUnit(const SimulatorConfig& config, int unit) {
    const UpstreamOptions& upstream = config.upstream;
    return upstream.text != nullptr && (upstream.units.empty() || upstream.units.contains(unit));
}

UnitList Simulator::servedUnits(const SimulatorConfig& config) const {
    UnitList served;
    // Every address but the serial broadcast address, as mapDiagnosticTables has it.
    const int first = isSerialProtocol(config.protocol) ? 1 : 0;
    // With a model, the default image serves only what -a or --units names.
    const bool imageServes = !modelUnits || config.model.unitsGiven;
    for (int address = 0; address < TABLE_COUNT; ++address) {
        if (passesUnit(config, address)) continue;
        const bool played = modelUnits && modelUnits->table(address) != nullptr;
        const bool named = !config.units.empty()       ? config.units.contains(address)
                           : config.slaveAddress == -1 ? address >= first
                                                       : config.slaveAddress == address;
        if (played || (imageServes && named)) served.insert(address);
    }
    return served;
}

void Simulator::loadModel(const SimulatorConfig& config) {
    if (config.model.file == nullptr) return;
    modelUnits = std::make_unique<ModelUnits>();
    std::string failure = modelUnits->load(config.model.file, config.faults.seed);
    // On a serial line 0 is the broadcast address, which no table may serve.
    if (failure.empty() && isSerialProtocol(config.protocol)) {
        for (const UnitModel& unit : modelUnits->model().units) {
            if (unit.units.contains(0))
                failure = modelMessage(config.model.file, unit.unitsMark,
                                       "unit 0 is the broadcast address on a serial line");
        }
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::exit(EXIT_FAILURE);
    }
}

void Simulator::mapDiagnosticTables(const SimulatorConfig& config) {
    // Each address gets its own table. Address 0 is the broadcast address on a serial line,
    // where the serial servers refuse a table for it. A unit passed on to a device gets
    // none: the device answers for it.
    const auto map = [&](int address) {
        if (!passesUnit(config, address))
            (void)server->mapDataTable(address, diagnosticTables[address].get());
    };
    if (!config.units.empty()) {
        // Unit 0 on a serial line is refused by the open, as -a 0 is.
        for (int address = 0; address < TABLE_COUNT; ++address) {
            if (config.units.contains(address)) map(address);
        }
    } else if (config.slaveAddress == -1) {
        const int first = isSerialProtocol(config.protocol) ? 1 : 0;
        for (int address = first; address < TABLE_COUNT; ++address) map(address);
    } else {
        map(config.slaveAddress);
    }
}

// Only the result of the opening call decides; the settings before it are not checked.

ResultCode Simulator::openSerial(MbusSerialServerBase& serial, const SimulatorConfig& config) {
    if (config.rs485DelayMs > 0) {
        (void)serial.setRs485Delay(static_cast<std::uint32_t>(config.rs485DelayMs));
    }
    return serial.openSerial(config.serialPortName, config.baudRate, config.dataBits,
                             config.stopBits, config.parity);
}

ResultCode Simulator::startListening(MbusIpServerBase& ip, const SimulatorConfig& config) {
    ipServer = &ip;
    ip.setMasterValidator(validateMasterIpAddr);
    (void)ip.setListenPort(static_cast<std::uint16_t>(config.tcpPort));
    if (bindText[0] != '\0') return ip.startListening(bindText);
    return ip.startListening();
}

void Simulator::resolveBindAddress(const SimulatorConfig& config) {
    const char* name = config.network.bindAddress;
    if (name == nullptr || isSerialProtocol(config.protocol)) return;
    // Resolved once, here, so that a name that fails is reported with its reason before
    // anything is opened, and the server binds the very address reported.
    IpSocketAddress local{};
    const int error = resolveHostAddress(name, static_cast<std::uint16_t>(config.tcpPort), local);
    if (error != 0) {
        std::fprintf(stderr, "Cannot resolve bind address %s: %s!\n", name, gai_strerror(error));
        std::exit(EXIT_FAILURE);
    }
    formatHost(local, bindText);
    MasterFamilies seen = MasterFamilies::BOTH;
    if (!mastersSeenOn(bindText, seen)) return;
    const std::string_view entry = config.network.allowedMasters.firstEntryNeverSeen(seen);
    if (!entry.empty()) {
        const bool ipv4Only = seen == MasterFamilies::IPV4;
        std::fprintf(stderr, "Allow entry %.*s is %s, but bind address %s is %s (%s)!\n",
                     static_cast<int>(entry.size()), entry.data(), ipv4Only ? "IPv6" : "IPv4", name,
                     ipv4Only ? "IPv4" : "IPv6", bindText);
        std::exit(EXIT_FAILURE);
    }
}

ResultCode Simulator::startConnectionServer(MbusTcpSlaveProtocol& tcp,
                                            const SimulatorConfig& config) {
    (void)tcp.setIdleTimeout(static_cast<std::uint64_t>(config.connectionTimeoutMs));
    if (tls) {
        (void)tcp.setConnectionLayer(tls.get());
        tcp.setHandshakeFailureCallback(reportHandshakeFailure);
    }
    return startListening(tcp, config);
}

ResultCode Simulator::createAndOpenServer(const SimulatorConfig& config) {
    // What carries the frames decides the set-up; the framing picks the class.
    const TransportTraits& transport = config.transport();
    const bool rtuFraming = transport.framing == Framing::RTU;
    switch (transport.carrier) {
        case Carrier::SERIAL_LINE: {
            if (!rtuFraming)
                return openSerial(installServer<MbusAsciiSlaveProtocol>(config), config);
            MbusRtuSlaveProtocol& rtu = installServer<MbusRtuSlaveProtocol>(config);
            (void)rtu.setGapTolerance(static_cast<std::uint64_t>(config.gapToleranceMs));
            return openSerial(rtu, config);
        }
        case Carrier::DATAGRAM: {
            MbusUdpSlaveProtocol& udp = installServer<MbusUdpSlaveProtocol>(config);
            if (config.network.udpReceiveBuffer > 0)
                (void)udp.setReceiveBufferSize(
                    static_cast<std::uint32_t>(config.network.udpReceiveBuffer));
            return startListening(udp, config);
        }
        case Carrier::CONNECTION:
            break;
    }
    if (rtuFraming)
        return startConnectionServer(installServer<MbusRtuOverTcpSlaveProtocol>(config), config);
    return startConnectionServer(installServer<MbusTcpSlaveProtocol>(config), config);
}

void Simulator::openTrace(const SimulatorConfig& config) {
    if (!config.trace.enabled) return;
    // What a DROP for an unserved unit lists as served.
    unitsServed = servedUnits(config).format();
    trace = std::make_unique<FrameTrace>(config, unitsServed.c_str());
    trace->setFaultInjector(faultPlan.get());
    trace->setModel(modelUnits.get(), serviceLock.get());
    const int error = trace->open();
    if (error != 0) {
        std::fprintf(stderr, "Cannot open trace file %s: %s!\n", config.trace.fileName,
                     std::strerror(error));
        std::exit(EXIT_FAILURE);
    }
}

void Simulator::prepareSecurity(const SimulatorConfig& config) {
    if (!config.security.enabled) return;
    std::string failure;
    if (config.security.rolesFile != nullptr) {
        roleRules = std::make_unique<RoleRules>();
        failure = roleRules->load(config.security.rolesFile);
    }
    if (failure.empty()) {
        tls = std::make_unique<TlsConnections>();
        failure = tls->configure(config.security.tls);
        tls->setRolePolicy(roleRules.get());
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "%s!\n", failure.c_str());
        std::exit(EXIT_FAILURE);
    }
}

// 127.0.0.0/8 and ::1.
static bool isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return address == "::1";
}

void Simulator::prepareHttp(const SimulatorConfig& config) {
    const HttpSettings& settings = config.http;
    if (!settings.enabled) return;
    std::string failure;
    if (settings.tokenFile != nullptr) {
        (void)HttpServer::readToken(settings.tokenFile, httpToken, failure);
    } else if (!isLoopbackAddress(settings.address)) {
        failure =
            "HTTP address " + settings.address + " is not loopback: --http-token-file is required";
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "%s!\n", failure.c_str());
        std::exit(EXIT_FAILURE);
    }
    serviceLock = std::make_unique<ServiceMutex>();
}

// The HTTP side's metrics and stream, and the trace if there is one, joined into the one
// observer that a server (FrameObserver) or the pass-through (UpstreamObserver) calls; the
// tees made for it are kept in tees.
template <class Observer, class Tee>
static Observer* joinObservers(Observer* trace, Observer& metrics, Observer& stream,
                               std::unique_ptr<Tee> (&tees)[2]) {
    tees[0] = std::make_unique<Tee>(metrics, stream);
    if (trace == nullptr) return tees[0].get();
    tees[1] = std::make_unique<Tee>(*trace, *tees[0]);
    return tees[1].get();
}

void Simulator::prepareHttpObservers(const SimulatorConfig& config) {
    if (!config.http.enabled) return;
    // Rules may be added at run time: a plan even without --fault.
    if (!faultPlan) faultPlan = std::make_unique<FaultPlan>(config.faults);
    faultPlan->allowChanges();
    if (trace) trace->setFaultInjector(faultPlan.get());
    metrics = std::make_unique<MetricsObserver>(config.transport());
    eventStream = std::make_unique<EventStream>();
    if (unitsServed.empty()) unitsServed = servedUnits(config).format();
    streamTrace = std::make_unique<StreamTrace>(config, unitsServed.c_str(), *eventStream);
    streamTrace->setFaultInjector(faultPlan.get());
    streamTrace->setModel(modelUnits.get(), serviceLock.get());
    frameObserver = joinObservers<FrameObserver>(trace.get(), *metrics, *streamTrace, frameTees);
}

void Simulator::prepareUpstream(const SimulatorConfig& config) {
    const UpstreamOptions& options = config.upstream;
    if (options.text == nullptr) return;
    UpstreamSettings settings;
    for (int unit = 0; unit < TABLE_COUNT; ++unit)
        settings.units.set(static_cast<std::size_t>(unit), passesUnit(config, unit));
    settings.timeoutMs = static_cast<std::uint32_t>(options.timeoutMs);
    UpstreamEndpoint device = options.endpoint;
    // Looked up here, before anything is opened: never again on the service path.
    const std::string failure = device.resolve();
    if (!failure.empty()) {
        std::fprintf(stderr, "%s!\n", failure.c_str());
        std::exit(EXIT_FAILURE);
    }
    upstreamGate = std::make_unique<UpstreamGate>(device, settings);
    // The trace, the HTTP observers, both, or none, as for the frame path.
    if (trace) trace->setUpstream(options.endpoint, settings.timeoutMs);
    UpstreamObserver* observer = trace.get();
    if (metrics) {
        metrics->watchUpstream(*upstreamGate);
        streamTrace->setUpstream(options.endpoint, settings.timeoutMs);
        observer =
            joinObservers<UpstreamObserver>(trace.get(), *metrics, *streamTrace, upstreamTees);
    }
    upstreamGate->setObserver(observer);
}

void Simulator::prepareLearning(const SimulatorConfig& config) {
    if (config.learn.file == nullptr) return;
    const std::string failure = ModelWriter::checkWritable(config.learn.file);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s!\n", failure.c_str());
        std::exit(EXIT_FAILURE);
    }
    learner = std::make_unique<TrafficLearner>(config.transport(), config.learn.file);
    if (frameObserver == nullptr) {
        frameObserver = learner.get();
        return;
    }
    learnObservers = std::make_unique<ObserverTee>(*frameObserver, *learner);
    frameObserver = learnObservers.get();
}

void Simulator::startHttp(const SimulatorConfig& config) {
    if (!config.http.enabled) return;
    apiContext.lock = serviceLock.get();
    apiContext.models = modelUnits.get();
    apiContext.diagnosticTables = DataImages::Tables(diagnosticTables);
    apiContext.images = &dataImages;
    apiContext.served = servedUnits(config);
    apiContext.metrics = metrics.get();
    apiContext.faults = faultPlan.get();
    apiContext.events = eventStream.get();
    apiContext.protocol = config.protocol;
    if (modelUnits) {
        for (int unit = 0; unit < TABLE_COUNT; ++unit) {
            if (ModelTable* table = modelUnits->table(unit)) table->recordMasterWrites();
        }
    }
    http = std::make_unique<HttpServer>(apiContext);
    const std::string failure = http->start(config.http, std::move(httpToken));
    if (!failure.empty()) {
        std::fprintf(stderr, "%s!\n", failure.c_str());
        std::exit(EXIT_FAILURE);
    }
    streamTrace->startFormatter();
}

void Simulator::startServer(const SimulatorConfig& config) {
    resolveBindAddress(config);
    prepareSecurity(config);
    prepareHttp(config);
    if (!config.network.allowedMasters.empty()) allowedMasters = &config.network.allowedMasters;
    loadModel(config);
    // Values and image files fail here, like an open, before the server exists.
    dataImages.prepare(config.images, diagnosticTables, modelUnits.get());
    if (modelUnits) {
        motionTimer =
            std::make_unique<MotionTimer>(*modelUnits, config.images.imageFile != nullptr);
        if (motionTimer->empty()) motionTimer.reset();
    }
    if (config.faults.enabled) faultPlan = std::make_unique<FaultPlan>(config.faults);
    openTrace(config);
    frameObserver = trace.get();
    prepareHttpObservers(config);
    prepareUpstream(config);
    prepareLearning(config);
    const ResultCode result = createAndOpenServer(config);
    if (result == RESULT_SUCCESS) {
        startHttp(config);
        announceStart(config);
        if (learner) learner->start();
        return;
    }
    if (result == ERR_ILLEGAL_ARGUMENT) {
        std::fputs("Configuration setting not supported!\n", stderr);
    } else {
        std::fprintf(stderr, "%s!\n", getResultText(result));
    }
    std::exit(EXIT_FAILURE);
}

void Simulator::announceStart(const SimulatorConfig& config) {
    const ReadinessSettings& readiness = config.readiness;
    if (readiness.anyPort || readiness.portFile != nullptr) {
        ChosenPorts ports;
        // Each service that listens adds its port; a serial line has none.
        if (ipServer != nullptr) ports.add("modbus", ipServer->getBoundPort());
        if (http) ports.add("http", static_cast<std::uint16_t>(http->port()));
        ports.printReport(stdout);
        // Out before the file appears: a script that sees the file may read the log next.
        std::fflush(stdout);
        const int error = readiness.portFile != nullptr ? ports.writeFile(readiness.portFile) : 0;
        if (error != 0) {
            std::fprintf(stderr, "Cannot write port file %s: %s!\n", readiness.portFile,
                         std::strerror(error));
            std::exit(EXIT_FAILURE);
        }
    }
    std::puts("Server started up successfully.");
    if (http) std::printf("HTTP API: %s/\n", http->url().c_str());
    if (!readiness.notify) return;
    // Flushed first: whoever waits for READY may read the output next.
    std::fflush(stdout);
    std::string status = std::string("READY=1\nSTATUS=Serving ") + config.transport().reportName;
    if (ipServer != nullptr) {
        status += " on port " + std::to_string(ipServer->getBoundPort());
    } else {
        status += std::string(" on ") + config.serialPortName;
    }
    const std::string failure = ServiceNotifier::notify(status);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s!\n", failure.c_str());
        std::exit(EXIT_FAILURE);
    }
}

void Simulator::runServerLoop() {
    std::puts("Listening to network (Ctrl-C to stop)");
    std::fflush(stdout);
    for (;;) {
        const ResultCode result = server->serveOnce();
        if (trace) trace->endCycle();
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
    // The loop ended on a failure: what was learned is still worth having.
    if (instance().learner) instance().learner->writeModel();
    std::puts("Shutting down server.");
    // The HTTP threads reach the tables and the server's lock: they end first.
    instance().http.reset();
    // The formatter reads the model under the server's lock.
    if (instance().streamTrace) instance().streamTrace->stopFormatter();
    instance().server.reset();
    instance().upstreamGate.reset();
}

// "\nvalidateMasterIpAddr: <verdict> connection from <address>\n", composed by hand and handed
// to stdout's buffer in one piece, as the access log's lines are: UDP consults the validator
// for every datagram, and printf cost a third of serving one.
static void writeValidatorLine(std::string_view verdict, const char* masterAddress) {
    static constexpr std::string_view PREFIX = "\nvalidateMasterIpAddr: ";
    static constexpr std::string_view MIDDLE = " connection from ";
    char line[PREFIX.size() + 9 + MIDDLE.size() + IP_ADDRESS_TEXT_SIZE + 1];
    std::size_t length = 0;
    const auto append = [&](std::string_view piece) {
        piece = piece.substr(0, sizeof line - 1 - length);
        std::memcpy(line + length, piece.data(), piece.size());
        length += piece.size();
    };
    append(PREFIX);
    append(verdict);
    append(MIDDLE);
    // A null text is never passed; printf's own stand-in for it keeps the line whole anyway.
    append(masterAddress != nullptr ? masterAddress : "(null)");
    line[length++] = '\n';
    // Into the same stream as every other line, so nothing printed before is overtaken.
    fwrite_unlocked(line, 1, length, stdout);
}

int Simulator::validateMasterIpAddr(const char* masterAddress) {
    const AllowList* allowed = instance().allowedMasters;
    if (allowed != nullptr && !allowed->allows(masterAddress)) {
        writeValidatorLine("rejecting", masterAddress);
        return 0;
    }
    writeValidatorLine("accepting", masterAddress);
    return 1;
}

void Simulator::reportHandshakeFailure(const char* masterAddress, const char* reason) {
    std::printf("\nTLS handshake with %s failed: %s\n", masterAddress, reason);
}
