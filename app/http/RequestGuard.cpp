/*
 * Implements the admission checks in a fixed order: bearer token (401), then Host (403), then, for
 * state-changing methods only, Origin (403) and Content-Type (415). configure must run before
 * admit, because it fills in the token, the accepted Host values and the wildcard port suffix that
 * hostAllowed compares against.
 */
#include "app/http/RequestGuard.h"

#include <arpa/inet.h>

#include <utility>

#include "app/http/JsonReply.h"

namespace {

bool isLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return address == "::1";
}

bool changesState(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

}  // namespace

void RequestGuard::configure(const std::string& address, int port, std::string bearerToken) {
    token = std::move(bearerToken);
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string&&.
    std::string suffix(1, ':');
    suffix += std::to_string(port);
    std::string own = address;
    if (address.find(':') != std::string::npos) own.insert(0, 1, '[').push_back(']');
    hosts = {own + suffix};
    if (isLoopback(address)) hosts.push_back("localhost" + suffix);
    if (address == "0.0.0.0" || address == "::") anyHostSuffix = suffix;
}

bool RequestGuard::sameSecret(const std::string& given, const std::string& expected) {
    // Every byte of the longer text is looked at, whatever differs first.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    const std::size_t length = std::max(given.size(), expected.size());
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto b = static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
        difference = static_cast<unsigned char>(difference | (a ^ b));
    }
    return difference == 0;
}

bool RequestGuard::hostAllowed(const std::string& host) const {
    for (const std::string& allowed : hosts) {
        if (host == allowed) return true;
    }
    // Requiring more than the suffix refuses a Host that is just :PORT with no name in front.
    return !anyHostSuffix.empty() && host.size() > anyHostSuffix.size() &&
           host.ends_with(anyHostSuffix);
}

bool RequestGuard::admit(const httplib::Request& request, httplib::Response& response) const {
    if (!token.empty() &&
        !sameSecret(request.get_header_value("Authorization"), "Bearer " + token)) {
        response.set_header("WWW-Authenticate", "Bearer");
        JsonReply::error(response, 401, "a valid bearer token is required");
        return false;
    }
    const std::string host = request.get_header_value("Host");
    if (!hostAllowed(host)) {
        JsonReply::error(response, 403, "the Host header does not name this server");
        return false;
    }
    if (!changesState(request.method)) return true;
    if (request.has_header("Origin") && request.get_header_value("Origin") != "http://" + host) {
        JsonReply::error(response, 403, "requests from another origin may not change state");
        return false;
    }
    // A DELETE names all it changes in its path; no page can send one to another origin
    // without a preflight, which this server never grants.
    if (request.method == "DELETE" && request.body.empty()) return true;
    const std::string type = request.get_header_value("Content-Type");
    // Accepted as exactly JsonReply::CONTENT_TYPE, or as application/json followed by parameters,
    // such as application/json; charset=utf-8.
    if (type != JsonReply::CONTENT_TYPE && !type.starts_with("application/json;")) {
        JsonReply::error(response, 415,
                         "a change needs a JSON body (Content-Type: application/json)");
        return false;
    }
    return true;
}
