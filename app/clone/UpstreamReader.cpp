/*
 * Passes each request unchanged to the upstream client, which fills reply, replyLength and
 * failure.
 */
#include "app/clone/UpstreamReader.h"

bool UpstreamReader::exchange(const std::uint8_t request[], std::size_t length,
                              std::uint8_t reply[], std::size_t& replyLength,
                              std::string& failure) {
    return client.exchange(request, length, reply, replyLength, failure);
}
