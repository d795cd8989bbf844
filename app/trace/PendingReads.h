#pragma once
// The reads that wait for their replies, so that a TX line can name the points its values
// belong to: a reply carries values but not the addresses they were read from. A request is
// remembered under its endpoint (slot, peer address and port) and its MBAP transaction id,
// and the reply sent to the same endpoint with the same id takes it back. A later request
// under the same key replaces it, or forgets it when it reads nothing.
//
// A fixed number of them: a request whose reply never comes (lost, dropped) stays until a
// newer one replaces it or pushes it out as the oldest, and a reply whose request was pushed
// out names no points. More than enough for the most a server holds at once (one request per
// connection, or the held datagrams of MODBUS UDP). Nothing allocates.

#include <cstdint>

#include "app/trace/EndpointKey.h"
#include "engine/FrameObserver.h"

class PendingReads {
  public:
    // What a reply's values are: the read part of the request that asked for them.
    struct Read {
        std::uint8_t unit = 0;
        std::uint8_t function = 0;
        std::uint16_t start = 0;  // PDU address, 0-based
        std::uint16_t quantity = 0;
    };

    // transactionId: the MBAP header's, or NO_TRANSACTION for the RTU and ASCII framings.
    static constexpr int NO_TRANSACTION = EndpointKey::NO_TRANSACTION;

    void remember(const FrameEndpoint& from, int transactionId, const Read& read);
    void forget(const FrameEndpoint& from, int transactionId);
    // The read remembered for `to` and transactionId, which is then forgotten; false when
    // none is.
    bool take(const FrameEndpoint& to, int transactionId, Read& read);

  private:
    static constexpr int CAPACITY = 64;

    struct Entry {
        EndpointKey key;
        Read read;
        std::uint64_t age = 0;  // 0: free; else the order of remembering, oldest lowest
    };

    Entry* find(const EndpointKey& key);

    Entry entries[CAPACITY];
    std::uint64_t remembered = 0;
};
