#pragma once
// What every HTTP request must pass before a route sees it. The API changes what the device
// answers, so:
// - with a token, "Authorization: Bearer TOKEN", compared in constant time (401 otherwise);
// - a Host naming this server (its address and port, or localhost on loopback), so that a
//   web page cannot reach the API through a name of its own that resolves to us (DNS
//   rebinding) (403 otherwise; on a wildcard address any host with the right port);
// - a change of state (POST, PUT, DELETE, PATCH): an Origin, when sent, of this server
//   (no cross-site writes, 403) and a JSON body ("Content-Type: application/json", 415).
// The token is never logged or echoed.

#include <httplib.h>

#include <string>
#include <vector>

class RequestGuard {
  public:
    // The address and port bound (address numeric, without brackets); an empty token lets
    // every request in without one.
    void configure(const std::string& address, int port, std::string bearerToken);

    // True when the request may go on; otherwise the response holds the refusal.
    [[nodiscard]] bool admit(const httplib::Request& request, httplib::Response& response) const;

    // Equal texts, in a time that depends on their lengths only.
    [[nodiscard]] static bool sameSecret(const std::string& given, const std::string& expected);

  private:
    [[nodiscard]] bool hostAllowed(const std::string& host) const;

    std::string token;
    // Host header values that name this server.
    std::vector<std::string> hosts;
    // Any host with this ":PORT" suffix is allowed (a wildcard address); empty otherwise.
    std::string anyHostSuffix;
};
