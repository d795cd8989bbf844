#include "app/http/JsonReply.h"

#include <string>
#include <utility>

void JsonReply::send(httplib::Response& response, const nlohmann::json& body, int status) {
    // Replacement, not an exception: a point's text may hold bytes that are not UTF-8.
    sendText(response, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

void JsonReply::sendText(httplib::Response& response, std::string body, int status) {
    response.status = status;
    // set_content's work without its copy of the body.
    response.body = std::move(body);
    const auto types = response.headers.equal_range("Content-Type");
    response.headers.erase(types.first, types.second);
    response.set_header("Content-Type", CONTENT_TYPE);
}

void JsonReply::error(httplib::Response& response, int status, std::string_view why) {
    send(response, nlohmann::json{{"error", std::string(why)}}, status);
}
