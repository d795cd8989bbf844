#pragma once
// How every answer of the API is sent: a JSON document, or a 4xx/5xx status with
// {"error": "one line"}.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

struct JsonReply {
    static constexpr const char* CONTENT_TYPE = "application/json";

    static void send(httplib::Response& response, const nlohmann::json& body, int status = 200);
    // A body already written as JSON text.
    static void sendText(httplib::Response& response, std::string body, int status = 200);
    static void error(httplib::Response& response, int status, std::string_view why);
};
