/*
 * A fixed table of reads keyed by endpoint and transaction id: remember fills a matching, free or
 * oldest entry, take copies one out and frees it, forget only frees it.
 */
#include "app/trace/PendingReads.h"

PendingReads::Entry* PendingReads::find(const EndpointKey& key) {
    for (Entry& entry : entries) {
        if (entry.age != 0 && entry.key == key) return &entry;
    }
    return nullptr;
}

void PendingReads::remember(const FrameEndpoint& from, int transactionId, const Read& read) {
    const EndpointKey key = EndpointKey::of(from, transactionId);
    Entry* chosen = find(key);
    if (chosen == nullptr) {
        // A free entry, else the oldest one.
        chosen = &entries[0];
        // Stops at a free entry, whose age 0 is the lowest; with none free the smallest stamp
        // wins, e.g. ages 5, 3, 9 choose the second.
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
    if (Entry* entry = find(EndpointKey::of(from, transactionId))) entry->age = 0;
}

bool PendingReads::take(const FrameEndpoint& to, int transactionId, Read& read) {
    Entry* entry = find(EndpointKey::of(to, transactionId));
    if (entry == nullptr) return false;
    read = entry->read;
    entry->age = 0;
    return true;
}
