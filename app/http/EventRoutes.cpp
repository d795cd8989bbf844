/*
 * Registers GET /api/events. The query's filter is parsed first, with 400 on a refusal. A
 * subscriber slot is taken next, with 503 when none is free. Lines are then streamed in chunks
 * until the stream shuts down or the client goes.
 */
#include "app/http/EventRoutes.h"

#include <chrono>
#include <string>

#include "app/http/EventStream.h"
#include "app/http/JsonReply.h"

void EventRoutes::registerOn(httplib::Server& server, const ApiContext& context) {
    EventStream* stream = context.events;
    server.Get(
        "/api/events", [stream](const httplib::Request& request, httplib::Response& response) {
            EventStream::Filter filter;
            const std::string why =
                filter.parse(request.get_param_value("unit"), request.get_param_value("function"),
                             request.get_param_value("event"));
            if (!why.empty()) {
                JsonReply::error(response, 400, why);
                return;
            }
            const int id = stream->subscribe(filter);
            if (id < 0) {
                JsonReply::error(response, 503, "every event stream is taken");
                return;
            }
            response.set_header("Cache-Control", "no-store");
            // The second callback gives the slot back however the response ends.
            response.set_chunked_content_provider(
                "text/event-stream",
                [stream, id](std::size_t, httplib::DataSink& sink) {
                    std::string events;
                    // This is false only once the stream is shut down, and done() then ends the
                    // response cleanly.
                    if (!stream->take(id, events, std::chrono::milliseconds(IDLE_MS))) {
                        sink.done();
                        return true;
                    }
                    // When nothing came within IDLE_MS, an SSE comment line is sent. If the client
                    // is gone, the write returns false, which ends the response.
                    if (events.empty()) events = ":\n\n";
                    return sink.write(events.data(), events.size());
                },
                [stream, id](bool) { stream->unsubscribe(id); });
        });
}
