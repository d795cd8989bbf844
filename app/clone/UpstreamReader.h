#pragma once
// The real device behind --clone: a DeviceReader over the pass-through's blocking client,
// which speaks every device transport and checks every reply before handing it over.

#include "app/clone/DeviceReader.h"
#include "app/upstream/UpstreamClient.h"

class UpstreamReader final : public DeviceReader {
  public:
    UpstreamReader(const UpstreamEndpoint& endpoint, const UpstreamSettings& settings)
        : client(endpoint, settings) {}

    [[nodiscard]] bool exchange(const std::uint8_t request[], std::size_t length,
                                std::uint8_t reply[], std::size_t& replyLength,
                                std::string& failure) override;

  private:
    UpstreamClient client;
};
