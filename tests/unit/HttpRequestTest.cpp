// What the HTTP API takes before it changes anything: the guard in front of every request
// and the write bodies (WriteRequest). The end-to-end suite drives both through a server.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "app/http/RequestGuard.h"
#include "app/http/WriteRequest.h"

namespace {

// status is the HTTP status a refused request must get.
struct GuardCase {
    const char* what;
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    int status;  // 0: admitted
};

// Builds a request with method and headers only, no path or body.
httplib::Request requestOf(const GuardCase& c) {
    httplib::Request request;
    request.method = c.method;
    for (const auto& [name, value] : c.headers) request.headers.emplace(name, value);
    return request;
}

// The token must match exactly (a one-character change or a prefix gets 401); Host must be the
// configured address and port or localhost on loopback, else 403, also when absent; an Origin must
// be the server's own; PUT and POST need a JSON Content-Type, parameters allowed, else 415; DELETE
// without a body needs none.
TEST(RequestGuard, AdmitsOnlyTheTokenTheServersHostAndItsOwnJsonChanges) {
    RequestGuard guard;
    guard.configure("127.0.0.1", 8080, "s3cret");
    const std::vector<GuardCase> cases = {
        {"read", "GET", {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer s3cret"}}, 0},
        {"localhost on loopback",
         "GET",
         {{"Host", "localhost:8080"}, {"Authorization", "Bearer s3cret"}},
         0},
        {"no token", "GET", {{"Host", "127.0.0.1:8080"}}, 401},
        {"wrong token",
         "GET",
         {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer s3cres"}},
         401},
        {"token prefix",
         "GET",
         {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer s3cre"}},
         401},
        {"rebound name",
         "GET",
         {{"Host", "evil.example:8080"}, {"Authorization", "Bearer s3cret"}},
         403},
        {"other port",
         "GET",
         {{"Host", "127.0.0.1:8081"}, {"Authorization", "Bearer s3cret"}},
         403},
        {"no host", "GET", {{"Authorization", "Bearer s3cret"}}, 403},
        {"json change",
         "PUT",
         {{"Host", "127.0.0.1:8080"},
          {"Authorization", "Bearer s3cret"},
          {"Content-Type", "application/json"}},
         0},
        {"own origin",
         "POST",
         {{"Host", "127.0.0.1:8080"},
          {"Authorization", "Bearer s3cret"},
          {"Content-Type", "application/json; charset=utf-8"},
          {"Origin", "http://127.0.0.1:8080"}},
         0},
        {"foreign origin",
         "POST",
         {{"Host", "127.0.0.1:8080"},
          {"Authorization", "Bearer s3cret"},
          {"Content-Type", "application/json"},
          {"Origin", "http://evil.example"}},
         403},
        {"form post",
         "POST",
         {{"Host", "127.0.0.1:8080"},
          {"Authorization", "Bearer s3cret"},
          {"Content-Type", "text/plain"}},
         415},
        {"no type", "PUT", {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer s3cret"}}, 415},
        {"delete without a body",
         "DELETE",
         {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer s3cret"}},
         0},
        {"delete from another origin",
         "DELETE",
         {{"Host", "127.0.0.1:8080"},
          {"Authorization", "Bearer s3cret"},
          {"Origin", "http://evil.example"}},
         403},
    };
    for (const GuardCase& c : cases) {
        httplib::Response response;
        const bool admitted = guard.admit(requestOf(c), response);
        EXPECT_EQ(admitted, c.status == 0) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(response.status, c.status) << c.what;
            // No refusal body may contain the configured token.
            EXPECT_EQ(response.body.find("s3cret"), std::string::npos) << c.what;
        }
    }
}

TEST(RequestGuard, AWildcardAddressTakesAnyHostOfItsPort) {
    RequestGuard guard;
    // With "::" any host is taken if the port matches; with an empty token a request without
    // Authorization is admitted, and an IPv6 host matches in brackets.
    guard.configure("::", 9000, "t");
    httplib::Response response;
    GuardCase ok{"", "GET", {{"Host", "10.1.2.3:9000"}, {"Authorization", "Bearer t"}}, 0};
    EXPECT_TRUE(guard.admit(requestOf(ok), response));
    GuardCase other{"", "GET", {{"Host", "10.1.2.3:9001"}, {"Authorization", "Bearer t"}}, 0};
    EXPECT_FALSE(guard.admit(requestOf(other), response));
    guard.configure("::1", 9000, "");
    GuardCase bracketed{"", "GET", {{"Host", "[::1]:9000"}}, 0};
    EXPECT_TRUE(guard.admit(requestOf(bracketed), response));
}

// Four registers give a STRING point room for 8 characters, which the STRING cases rely on.
ModelPoint pointOf(PointType type, double scale = 1.0, bool longRegister = false) {
    ModelPoint point;
    point.name = "p";
    point.type = type;
    point.scale = scale;
    point.longRegister = longRegister;
    point.registers = 4;
    return point;
}

struct BodyCase {
    const char* body;
    PointType type;
    bool accepted;
};

TEST(WriteRequest, TakesWhatThePointsTypeHoldsAndNothingElse) {
    // value must fit the type's range, and a number in a string or a BIT value other than 0 or 1
    // is refused; raw must have as many words as the type, two for F32, each at most 65535, with
    // -1 accepted. Exactly one of value or raw, no other keys, and why is empty exactly when
    // accepted.
    const std::vector<BodyCase> cases = {
        {R"({"value": 65535})", PointType::U16, true},
        {R"({"value": 65536})", PointType::U16, false},
        {R"({"value": -1})", PointType::U16, false},
        {R"({"value": -32768})", PointType::I16, true},
        {R"({"value": -32769})", PointType::I16, false},
        {R"({"value": 3.4e38})", PointType::F32, true},
        {R"({"value": 3.5e38})", PointType::F32, false},
        {R"({"value": 1e300})", PointType::F64, true},
        {R"({"value": "21.5"})", PointType::F32, false},
        {R"({"value": true})", PointType::BOOL, true},
        {R"({"value": 2})", PointType::BIT, false},
        {R"({"value": "FX-200"})", PointType::STRING, true},
        {R"({"value": "longer than 8 chars"})", PointType::STRING, false},
        {R"({"raw": [16812, 0]})", PointType::F32, true},
        {R"({"raw": [16812]})", PointType::F32, false},
        {R"({"raw": [65536, 0]})", PointType::F32, false},
        {R"({"raw": [-1, 0]})", PointType::U32, true},
        {R"({"value": 1, "raw": [1]})", PointType::U16, false},
        {R"({"val": 1})", PointType::U16, false},
        {R"([1])", PointType::U16, false},
        {R"({"value": )", PointType::U16, false},
        {"", PointType::U16, false},
    };
    for (const BodyCase& c : cases) {
        WriteRequest::PointWrite write;
        std::string why;
        EXPECT_EQ(WriteRequest::parsePoint(c.body, pointOf(c.type), write, why), c.accepted)
            << c.body << ": " << why;
        EXPECT_EQ(why.empty(), c.accepted) << c.body;
    }
    // A scaled integer is checked in raw units; a long register keeps two words.
    WriteRequest::PointWrite write;
    std::string why;
    // With scale 0.1 the value is checked in raw units: 6553.5 becomes 65535 and fits U16, 6553.6
    // becomes 65536 and does not.
    EXPECT_TRUE(
        WriteRequest::parsePoint(R"({"value": 6553.5})", pointOf(PointType::U16, 0.1), write, why));
    EXPECT_FALSE(
        WriteRequest::parsePoint(R"({"value": 6553.6})", pointOf(PointType::U16, 0.1), write, why));
    // A long register keeps both words in the order given.
    EXPECT_TRUE(WriteRequest::parsePoint(R"({"raw": [1, 2]})", pointOf(PointType::I32, 1, true),
                                         write, why));
    EXPECT_EQ(write.words, (std::vector<std::uint16_t>{1, 2}));
}

TEST(WriteRequest, TakesRangesInsideTheTableOnly) {
    struct RangeCase {
        const char* body;
        bool bits;
        bool accepted;
    };
    // Bit ranges take 0, 1 or booleans; register values span -32768 to 65535; address and count
    // must stay inside 0 to 65535, so 65535 with two values is refused; values must not be empty,
    // the address must be an integer, and a key such as unit is refused.
    const std::vector<RangeCase> cases = {
        {R"({"address": 0, "values": [1, 0, true]})", true, true},
        {R"({"address": 0, "values": [2]})", true, false},
        {R"({"address": 65535, "values": [65535]})", false, true},
        {R"({"address": 65535, "values": [1, 2]})", false, false},
        {R"({"address": 65536, "values": [1]})", false, false},
        {R"({"address": -1, "values": [1]})", false, false},
        {R"({"address": 0, "values": []})", false, false},
        {R"({"address": 0, "values": [-32768, 65535]})", false, true},
        {R"({"address": 0, "values": [-32769]})", false, false},
        {R"({"address": 0.5, "values": [1]})", false, false},
        {R"({"address": 0, "values": [1], "unit": 1})", false, false},
    };
    for (const RangeCase& c : cases) {
        WriteRequest::RangeWrite write;
        std::string why;
        EXPECT_EQ(WriteRequest::parseRange(c.body, c.bits, write, why), c.accepted) << c.body;
    }
    // many holds 2001 zeros, one more than accepted; dropping the last ",0" leaves exactly 2000.
    std::string many = R"({"address": 0, "values": [0)";
    for (int i = 1; i < 2001; ++i) many += ",0";
    WriteRequest::RangeWrite write;
    std::string why;
    EXPECT_FALSE(WriteRequest::parseRange(many + "]}", false, write, why));
    EXPECT_TRUE(
        WriteRequest::parseRange(many.substr(0, many.size() - 2) + "]}", false, write, why));
    EXPECT_EQ(write.values.size(), 2000U);
}

}  // namespace
