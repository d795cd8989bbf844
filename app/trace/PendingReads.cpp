#include "app/trace/PendingReads.h"

#include <cstring>

PendingReads::Key PendingReads::keyOf(const FrameEndpoint& endpoint, int transactionId) {
    Key key;
    key.slot = endpoint.slot;
    key.transactionId = transactionId;
    if (endpoint.peer == nullptr) return key;
    key.family = endpoint.peer->sa_family;
    if (key.family == AF_INET6) {
        const auto* peer = reinterpret_cast<const sockaddr_in6*>(endpoint.peer);
        key.port = peer->sin6_port;
        std::memcpy(key.host, &peer->sin6_addr, sizeof peer->sin6_addr);
    } else if (key.family == AF_INET) {
        const auto* peer = reinterpret_cast<const sockaddr_in*>(endpoint.peer);
        key.port = peer->sin_port;
        std::memcpy(key.host, &peer->sin_addr, sizeof peer->sin_addr);
    }
    return key;
}

PendingReads::Entry* PendingReads::find(const Key& key) {
    for (Entry& entry : entries) {
        if (entry.age != 0 && entry.key == key) return &entry;
    }
    return nullptr;
}

void PendingReads::remember(const FrameEndpoint& from, int transactionId, const Read& read) {
    const Key key = keyOf(from, transactionId);
    Entry* chosen = find(key);
    if (chosen == nullptr) {
        // A free entry, else the oldest one.
        chosen = &entries[0];
        for (Entry& entry : entries) {
            if (entry.age < chosen->age) chosen = &entry;
            if (entry.age == 0) break;
        }
    }
    chosen->key = key;
    chosen->read = read;
    chosen->age = ++remembered;
}

void PendingReads::forget(const FrameEndpoint& from, int transactionId) {
    if (Entry* entry = find(keyOf(from, transactionId))) entry->age = 0;
}

bool PendingReads::take(const FrameEndpoint& to, int transactionId, Read& read) {
    Entry* entry = find(keyOf(to, transactionId));
    if (entry == nullptr) return false;
    read = entry->read;
    entry->age = 0;
    return true;
}
