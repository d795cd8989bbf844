#pragma once
// --http: the HTTP API inside kelvro, served by cpp-httplib on threads of its own
// (HttpWorkers) next to the Modbus thread, which it never blocks: every visit to the tables
// takes the service lock for a copy in or out, and JSON is parsed and formatted outside it.
// Started after the Modbus server has opened, stopped and joined before the tables go.
//
// Limits: a body of at most MAX_BODY_BYTES (413 beyond), cpp-httplib's 8 KiB per header
// line, READ_TIMEOUT_S to read a request, WORKER_COUNT workers and QUEUE_LIMIT connections
// waiting for one, KEEP_ALIVE_MAX_REQUESTS on a connection before it is closed.

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "app/SimulatorConfig.h"
#include "app/http/ApiContext.h"
#include "app/http/RequestGuard.h"

class HttpServer {
  public:
    static constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
    static constexpr int READ_TIMEOUT_S = 5;
    static constexpr int WRITE_TIMEOUT_S = 5;
    static constexpr int KEEP_ALIVE_TIMEOUT_S = 2;
    static constexpr std::size_t KEEP_ALIVE_MAX_REQUESTS = 100;
    static constexpr std::size_t WORKER_COUNT = 16;
    static constexpr std::size_t QUEUE_LIMIT = 64;

    explicit HttpServer(const ApiContext& context);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Binds settings' address and port and starts serving. Empty on success, else one line
    // naming the address and why it failed.
    [[nodiscard]] std::string start(const HttpSettings& settings, std::string token);
    // Stops serving and joins every HTTP thread; nothing is served afterwards.
    void stop();

    // The port bound (the kernel's choice for port 0), after start.
    [[nodiscard]] int port() const { return boundPort; }
    // "http://127.0.0.1:8080", "http://[::1]:8080".
    [[nodiscard]] std::string url() const;

    // Where other routes are added, before start.
    [[nodiscard]] httplib::Server& routes() { return server; }

    // The first line of a token file, trimmed of blanks. False with why set when it cannot
    // be read or the line is empty.
    [[nodiscard]] static bool readToken(const char* path, std::string& token, std::string& why);

  private:
    const ApiContext& context;
    httplib::Server server;
    RequestGuard guard;
    std::string address;
    int boundPort = 0;
    std::thread listener;
};
