#pragma once
// JSON in and out for the control API, with nlohmann-json used so that no input throws:
// a body that does not parse is reported, and text that is not UTF-8 is written with
// replacement characters instead of failing the reply.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

class JsonText {
  public:
    // The body as an object; false (with why) for malformed JSON or another value.
    [[nodiscard]] static bool parseObject(std::string_view body, nlohmann::json& object,
                                          std::string& why);
    // One line, no blanks.
    static std::string dump(const nlohmann::json& value);
};
