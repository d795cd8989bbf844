/*
 * Parses request bodies without exceptions, refusing anything but an object, and dumps values
 * compactly with text that is not UTF-8 replaced.
 */
#include "app/http/JsonText.h"

bool JsonText::parseObject(std::string_view body, nlohmann::json& object, std::string& why) {
    // With false, a parse error gives a discarded value instead of throwing.
    object = nlohmann::json::parse(body, nullptr, false);
    if (object.is_discarded()) {
        why = "malformed JSON";
        return false;
    }
    if (!object.is_object()) {
        why = "the body must be a JSON object";
        return false;
    }
    return true;
}

std::string JsonText::dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
