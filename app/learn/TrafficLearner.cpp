#include "app/learn/TrafficLearner.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "app/learn/ExchangeLearning.h"
#include "app/model/ModelWriter.h"

namespace {

// Set by the handlers, taken on the service thread.
volatile std::sig_atomic_t writeRequested = 0;
volatile std::sig_atomic_t stopSignal = 0;
// SIGUSR1 as it was handled before (the trace's counters), called after ours.
struct sigaction previousUsr1 {};

// The wait for input may have begun just before a signal's flag was set: a second nudge
// each second ends it, so a stop never waits for the next master.
constexpr unsigned NUDGE_SECONDS = 1;
// A frame the learner can use holds at least these two bytes.
constexpr std::size_t UNIT_AND_FUNCTION = 2;

void askWrite(int signal) {
    writeRequested = 1;
    if (previousUsr1.sa_handler != SIG_DFL && previousUsr1.sa_handler != SIG_IGN &&
        previousUsr1.sa_handler != nullptr)
        previousUsr1.sa_handler(signal);
    (void)alarm(NUDGE_SECONDS);
}

void askStop(int signal) {
    stopSignal = signal;
    (void)alarm(NUDGE_SECONDS);
}

void nudge(int) {
    if (writeRequested != 0 || stopSignal != 0) (void)alarm(NUDGE_SECONDS);
}

void take(int signal, void (*handler)(int), struct sigaction* previous = nullptr) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted as the trace's is: a signal must not fail a write of the log.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, previous);
}

}  // namespace

TrafficLearner::TrafficLearner(const TransportTraits& transportTraits, std::string modelPath)
    : transport(transportTraits), path(std::move(modelPath)) {}

void TrafficLearner::start() {
    take(SIGUSR1, askWrite, &previousUsr1);
    take(SIGINT, askStop);
    take(SIGTERM, askStop);
    take(SIGALRM, nudge);
    started = true;
}

void TrafficLearner::writeModel() {
    if (!started) return;
    // A model plays at least one device: until a unit answered there is nothing to write.
    if (map.unitCount() == 0) {
        std::printf("\nNothing learned yet: %s not written\n", path.c_str());
        std::fflush(stdout);
        return;
    }
    const std::string header =
        "Learned by kelvro from what masters read and wrote: one point per address seen,\n"
        "with the last value seen there; other addresses answer exception 02.";
    const std::string failure =
        ModelWriter::writeFile(path, ModelWriter::text(map.model(), header));
    if (!failure.empty()) {
        std::fprintf(stderr, "\n%s!\n", failure.c_str());
        return;
    }
    std::printf("\nLearned model written to %s: %zu units, %zu points\n", path.c_str(),
                map.unitCount(), map.pointCount());
    std::fflush(stdout);
}

void TrafficLearner::takeRequests() {
    if (writeRequested != 0) {
        writeRequested = 0;
        writeModel();
    }
    const int signal = stopSignal;
    if (signal == 0) return;
    writeModel();
    // Ends the process as the signal would have without --learn.
    std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
}

TrafficLearner::Pending* TrafficLearner::find(const EndpointKey& key) {
    for (Pending& entry : pending) {
        if (entry.used && entry.key == key) return &entry;
    }
    return nullptr;
}

void TrafficLearner::frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                                   std::size_t length) {
    const FrameUnwrap::Unwrapped request = unwrap.unwrap(transport, frame, length);
    if (request.length < UNIT_AND_FUNCTION) return;
    const EndpointKey key = EndpointKey::of(from, request.transactionId);
    Pending* entry = find(key);
    if (entry == nullptr) {
        entry = &pending[nextPending];
        nextPending = (nextPending + 1) % PENDING;
    }
    entry->key = key;
    entry->used = true;
    entry->unit = request.frame[0];
    entry->length = std::min(request.length - 1, sizeof entry->pdu);
    std::copy_n(request.frame + 1, entry->length, entry->pdu);
}

void TrafficLearner::replySent(const FrameEndpoint& to, const std::uint8_t frame[],
                               std::size_t length, bool) {
    const FrameUnwrap::Unwrapped reply = unwrap.unwrap(transport, frame, length);
    if (reply.length < UNIT_AND_FUNCTION) return;
    Pending* entry = find(EndpointKey::of(to, reply.transactionId));
    if (entry == nullptr) return;
    entry->used = false;
    if (entry->unit != reply.frame[0]) return;
    ExchangeLearning::apply(map, entry->unit, entry->pdu, entry->length, reply.frame + 1,
                            reply.length - 1);
}
