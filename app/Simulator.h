#pragma once
// The running simulator: the 256 diagnostic tables, the one server of the chosen transport,
// its start-up and the polling loop. main() uses the process's single instance; the exit hook
// registered with atexit() reaches it through instance().

#include <memory>
#include <string>

#include "app/SimulatorConfig.h"
#include "app/access/RoleRules.h"
#include "app/faults/FaultPlan.h"
#include "app/http/ApiContext.h"
#include "app/http/EventStream.h"
#include "app/http/HttpServer.h"
#include "app/http/MetricsObserver.h"
#include "app/http/ObserverTee.h"
#include "app/http/ServiceMutex.h"
#include "app/http/StreamTrace.h"
#include "app/http/UpstreamTee.h"
#include "app/images/DataImages.h"
#include "app/learn/TrafficLearner.h"
#include "app/model/ModelUnits.h"
#include "app/model/MotionTimer.h"
#include "app/trace/FrameTrace.h"
#include "app/upstream/UpstreamGate.h"
#include "engine/MbusProtocol.h"
#include "engine/MbusSlaveServer.h"
#include "net/IpAddress.h"
#include "net/MbusIpServerBase.h"
#include "net/MbusTcpSlaveProtocol.h"
#include "net/TlsConnections.h"
#include "serial/MbusSerialServerBase.h"
#include "table/DiagnosticMbusDataTable.h"

class Simulator {
  public:
    static constexpr int TABLE_COUNT = MBUS_SLAVE_ADDRESS_COUNT;

    // Creates the tables (one per slave address 0..255) on first use.
    static Simulator& instance();

    // Constructs, configures and opens the server of config.protocol. Returns only when the
    // server is open; otherwise prints the failure and exits with status 1.
    void startServer(const SimulatorConfig& config);
    // Serves until a cycle fails, printing a dot per good cycle; prints the failure and returns.
    void runServerLoop();

    // The exit hook: says goodbye and destroys the server, which closes its port or socket.
    static void shutdownServer();
    // The master validator of the IP transports: reports the master and accepts it.
    static int validateMasterIpAddr(const char* masterAddress);
    // -m tls: one line for a master refused during its TLS handshake.
    static void reportHandshakeFailure(const char* masterAddress, const char* reason);

  private:
    Simulator();

    // Builds the server of config.protocol, attaches the tables and sets the master-activity
    // time-out; returns it typed for the transport's own settings.
    template <class Server>
    Server& installServer(const SimulatorConfig& config);
    void mapTables(const SimulatorConfig& config);
    // The diagnostic tables that -a or --units (or their default, every address) selects.
    void mapDiagnosticTables(const SimulatorConfig& config);
    // The unit ids that get an answer.
    [[nodiscard]] UnitList servedUnits(const SimulatorConfig& config) const;
    // --model: reads the model and builds its tables; a model that fails ends the start-up
    // with one line naming the file, line and column.
    void loadModel(const SimulatorConfig& config);
    // Opens the trace of config.trace, if any; a file that cannot be opened ends the start-up.
    void openTrace(const SimulatorConfig& config);
    // The transports' own settings and their opening call, whose result is returned.
    ResultCode createAndOpenServer(const SimulatorConfig& config);
    static ResultCode openSerial(MbusSerialServerBase& serial, const SimulatorConfig& config);
    ResultCode startListening(MbusIpServerBase& ip, const SimulatorConfig& config);
    ResultCode startConnectionServer(MbusTcpSlaveProtocol& tcp, const SimulatorConfig& config);
    // Resolves --bind into bindText; a name that does not resolve, or an address on which
    // an --allow entry can never match (IPv6 entries on IPv4, or the reverse), ends the
    // start-up with one line naming it.
    void resolveBindAddress(const SimulatorConfig& config);
    // --any-port, --port-file, --notify: once the server listens, reports the ports, writes
    // the port file and tells the service manager; a failure of either ends the start-up.
    void announceStart(const SimulatorConfig& config);
    // -m tls: reads the --roles rules and makes the TLS context; a file that fails ends the
    // start-up with one line naming it.
    void prepareSecurity(const SimulatorConfig& config);
    // --http: the token, read before anything is opened (required off loopback); a token
    // that cannot be had ends the start-up with one line naming it.
    void prepareHttp(const SimulatorConfig& config);
    // --http: starts the API once the server is open; a bind that fails ends the start-up.
    void startHttp(const SimulatorConfig& config);
    // --http: the fault plan, open to changes, and the observers of the API.
    void prepareHttpObservers(const SimulatorConfig& config);
    // --upstream: the gate to the device and the observers of its leg. The device need not
    // be reachable yet: masters get exception 0x0A until it is.
    void prepareUpstream(const SimulatorConfig& config);
    // True when requests for unit go to the device rather than to a table of kelvro's.
    static bool passesUnit(const SimulatorConfig& config, int unit);
    // --learn: the learner beside the other observers; a file that cannot be written ends
    // the start-up with one line naming it.
    void prepareLearning(const SimulatorConfig& config);

    std::unique_ptr<DiagnosticMbusDataTable> diagnosticTables[TABLE_COUNT];
    DataImages dataImages;
    // --model: the devices played, whose tables the server holds; declared before it.
    std::unique_ptr<ModelUnits> modelUnits;
    // The model's delayed reactions and image refreshes, run by the server while it waits;
    // null when nothing of the model moves.
    std::unique_ptr<MotionTimer> motionTimer;
    // Built when --delay, --fault or --seed is given; declared before the server that asks
    // it, so that it outlives the server.
    std::unique_ptr<FaultPlan> faultPlan;
    // -m tls: the connections' TLS layer and the role rules it asks; they outlive the server.
    std::unique_ptr<RoleRules> roleRules;
    std::unique_ptr<TlsConnections> tls;
    // --upstream: where the passed requests go; it outlives the server that hands them over.
    std::unique_ptr<UpstreamGate> upstreamGate;
    std::unique_ptr<MbusSlaveServer> server;
    // The same server when it is an IP one, for its port; null on a serial line.
    MbusIpServerBase* ipServer = nullptr;
    // The frame trace, when asked for; it outlives the server it watches.
    std::unique_ptr<FrameTrace> trace;
    // The --bind address in numeric form; empty listens on every IPv4 interface.
    char bindText[IP_ADDRESS_TEXT_SIZE] = {};
    // What the validator lets in (--allow); null serves every master.
    const AllowList* allowedMasters = nullptr;
    std::string unitsServed;
    // --http: the lock that hands the tables over between the Modbus thread and the HTTP
    // threads, what the API reaches, its token, and the HTTP server, which is stopped before
    // anything it reaches goes.
    std::unique_ptr<ServiceMutex> serviceLock;
    ApiContext apiContext;
    std::string httpToken;
    std::unique_ptr<HttpServer> http;
    // --http: what the Modbus thread counts for /metrics, the trace's lines for the event
    // streams, and the observers handing each event to them and to the trace.
    std::unique_ptr<MetricsObserver> metrics;
    std::unique_ptr<EventStream> eventStream;
    std::unique_ptr<StreamTrace> streamTrace;
    std::unique_ptr<ObserverTee> frameTees[2];
    // --learn: what the masters poll, and the observer handing each event to it and to the
    // others.
    std::unique_ptr<TrafficLearner> learner;
    std::unique_ptr<ObserverTee> learnObservers;
    // The observer the server is given: the trace, the HTTP observers, the learner, all of
    // them, or none.
    FrameObserver* frameObserver = nullptr;
    // The same for the device leg of --upstream.
    std::unique_ptr<UpstreamTee> upstreamTees[2];
};
