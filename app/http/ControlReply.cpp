/*
 * An error reply: the given status and a body of {"error": why}.
 */
#include "app/http/ControlReply.h"

#include "app/http/JsonText.h"

ControlReply ControlReply::error(int status, std::string_view why) {
    return {status, JsonText::dump(nlohmann::json{{"error", why}})};
}
