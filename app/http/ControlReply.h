#pragma once
// What a control request answers: an HTTP status and a body of one line of JSON (on an
// error, {"error":"why"}).

#include <string>
#include <string_view>

struct ControlReply {
    static constexpr int OK = 200;
    static constexpr int CREATED = 201;
    static constexpr int BAD_REQUEST = 400;
    static constexpr int NOT_FOUND = 404;
    static constexpr int CONFLICT = 409;

    int status = OK;
    std::string body;

    [[nodiscard]] bool ok() const { return status < BAD_REQUEST; }
    static ControlReply error(int status, std::string_view why);
};
