#pragma once
// Feeding request bytes to the real request processor: hex text to bytes and back, and a
// server that runs processRequest on a buffer of the size the transports guarantee.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "engine/MbusSlaveServer.h"

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    return bytes;
}

inline std::string toHex(const Bytes& bytes) {
    std::string text;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        text += buf;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

class ProcessorServer : public MbusSlaveServer {
  public:
    ResultCode serveOnce() override { return RESULT_SUCCESS; }
    void closeServer() override {}
    bool isOpen() const override { return true; }

    // Hands the request to the processor in a buffer of the guaranteed size (or the
    // request's own length if longer) and returns the reply, empty for no reply.
    Bytes serve(const Bytes& request) {
        Bytes frame(std::max<std::size_t>(request.size(), MBUS_MAX_FRAME_LENGTH), 0xEE);
        std::copy(request.begin(), request.end(), frame.begin());
        const int length = processRequest(frame.data(), static_cast<int>(request.size()));
        EXPECT_GE(length, 0);
        EXPECT_LE(static_cast<std::size_t>(length), frame.size());
        frame.resize(static_cast<std::size_t>(std::max(length, 0)));
        return frame;
    }

    using MbusSlaveServer::disableExceptionReplies;
    using MbusSlaveServer::requestContext;
};
