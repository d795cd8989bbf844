#include "app/http/HttpServer.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <utility>

#include "app/http/EventRoutes.h"
#include "app/http/FaultRoutes.h"
#include "app/http/HttpWorkers.h"
#include "app/http/JsonReply.h"
#include "app/http/OpenApiText.h"
#include "app/http/PageRoutes.h"
#include "app/http/PointRoutes.h"
#include "app/http/RangeRoutes.h"
#include "app/http/StatusRoutes.h"

namespace {

constexpr int STARTUP_WAIT_MS = 5000;

// The reason of an error status that a route did not give one for (a 404 of cpp-httplib,
// a 413 of a body too large).
std::string statusText(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "no such resource";
        case 405:
            return "method not allowed";
        case 413:
            return "the body is larger than 65536 bytes";
        case 414:
            return "the request line is too long";
        default:
            return "request failed with status " + std::to_string(status);
    }
}

// Blocks, for the threads made while it lives, the signals this program takes: they inherit
// the mask, so that SIGUSR1 (the counters) and the signals that end it reach the Modbus
// thread and cut its wait short instead of landing on an HTTP thread.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGUSR1, SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &before);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }

  private:
    sigset_t before{};
};

}  // namespace

HttpServer::HttpServer(const ApiContext& api) : context(api) {
    server.new_task_queue = [] { return new HttpWorkers(WORKER_COUNT, QUEUE_LIMIT); };
    server.set_payload_max_length(MAX_BODY_BYTES);
    server.set_read_timeout(READ_TIMEOUT_S, 0);
    server.set_write_timeout(WRITE_TIMEOUT_S, 0);
    server.set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT_S);
    // cpp-httplib closes a kept-alive connection after 5 requests by default, and each new
    // connection costs an accept and a hand-over to a worker: a few connections a minute for
    // a page asking every second. Still bounded, so that a connection waiting for a worker
    // gets one while every worker serves a busy client.
    server.set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
    // Headers and body go out in separate writes: with Nagle on, the body would wait for the
    // client's delayed acknowledgement (40 ms) on every kept-alive request.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            return guard.admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                  : httplib::Server::HandlerResponse::Handled;
        });
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty())
            JsonReply::error(response, response.status, statusText(response.status));
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, const std::exception_ptr&) {
            JsonReply::error(response, 500, "the request could not be served");
        });
    server.Get("/api/openapi.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(OPENAPI_TEXT, JsonReply::CONTENT_TYPE);
    });
    PointRoutes::registerOn(server, context);
    RangeRoutes::registerOn(server, context);
    StatusRoutes::registerOn(server, context);
    FaultRoutes::registerOn(server, context);
    EventRoutes::registerOn(server, context);
    PageRoutes::registerOn(server);
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url() const {
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(boundPort);
}

std::string HttpServer::start(const HttpSettings& settings, std::string token) {
    address = settings.address;
    errno = 0;
    const bool bound = settings.port == 0 ? (boundPort = server.bind_to_any_port(address)) > 0
                                          : server.bind_to_port(address, settings.port);
    if (!bound) {
        const int error = errno;
        const std::string where = settings.address.find(':') != std::string::npos
                                      ? "[" + settings.address + "]"
                                      : settings.address;
        return "Cannot listen for HTTP on " + where + ":" + std::to_string(settings.port) + ": " +
               (error != 0 ? std::strerror(error) : "bind failed");
    }
    if (settings.port != 0) boundPort = settings.port;
    guard.configure(address, boundPort, std::move(token));
    {
        // The workers are made by the listener and inherit its mask.
        const SignalsHeld held;
        listener = std::thread([this] { (void)server.listen_after_bind(); });
    }
    // stop() ends only a server that runs: until then it would miss the listener.
    // (cpp-httplib marks it running first thing; the bound only guards against a change.)
    for (int waited = 0; !server.is_running() && waited < STARTUP_WAIT_MS; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
}

void HttpServer::stop() {
    if (!listener.joinable()) return;
    // Open event streams end at once instead of at their next look.
    if (context.events != nullptr) context.events->shutDown();
    server.stop();
    listener.join();
}

bool HttpServer::readToken(const char* path, std::string& token, std::string& why) {
    std::ifstream file(path);
    if (!file) {
        why = std::string("Cannot read HTTP token file ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(file, token);
    const std::size_t first = token.find_first_not_of(" \t\r");
    const std::size_t last = token.find_last_not_of(" \t\r");
    token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
    if (token.empty()) {
        why = std::string("HTTP token file ") + path + ":1: the token (the first line) is empty";
        return false;
    }
    return true;
}
