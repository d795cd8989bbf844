/*
 * Registers two read-only routes that take a fresh MetricsSnapshot from context.metrics on every
 * request, then render it as Prometheus text for /metrics or as JSON for /api/counters.
 */
#include "app/http/StatusRoutes.h"

#include "app/http/CountersJson.h"
#include "app/http/JsonReply.h"
#include "app/http/PrometheusText.h"

void StatusRoutes::registerOn(httplib::Server& server, const ApiContext& context) {
    const ApiContext* api = &context;
    server.Get("/metrics", [api](const httplib::Request&, httplib::Response& response) {
        MetricsSnapshot snapshot;
        api->metrics->snapshot(snapshot);
        response.set_content(PrometheusText::format(snapshot), PrometheusText::CONTENT_TYPE);
    });
    server.Get("/api/counters", [api](const httplib::Request&, httplib::Response& response) {
        MetricsSnapshot snapshot;
        api->metrics->snapshot(snapshot);
        response.set_content(CountersJson::format(snapshot), JsonReply::CONTENT_TYPE);
    });
}
