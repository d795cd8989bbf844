#include "app/http/JsonReply.h"

#include <string>

void JsonReply::send(httplib::Response& response, const nlohmann::json& body, int status) {
    response.status = status;
    // Replacement, not an exception: a point's text may hold bytes that are not UTF-8.
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         CONTENT_TYPE);
}

void JsonReply::error(httplib::Response& response, int status, std::string_view why) {
    send(response, nlohmann::json{{"error", std::string(why)}}, status);
}
