/*
 * Connects the fault routes to FaultControl: each handler parses its request with no lock held,
 * takes the service lock only to apply the checked change or copy the plan out, and writes the
 * reply once the lock is released. The handlers keep a pointer to the context, so the context must
 * outlive the server.
 */
#include "app/http/FaultRoutes.h"

#include <mutex>

#include "app/http/FaultControl.h"
#include "app/http/JsonReply.h"

namespace {

void send(httplib::Response& response, const ControlReply& reply) {
    response.status = reply.status;
    response.set_content(reply.body, JsonReply::CONTENT_TYPE);
}

// A refused change is answered at once, without the lock; otherwise the lock covers only
// Change::apply, which can still refuse, for example a rule number that is not in force any more.
void apply(const ApiContext& api, FaultControl::Change& change, httplib::Response& response) {
    if (change.refused()) {
        send(response, change.refusalReply());
        return;
    }
    ControlReply reply;
    {
        const std::lock_guard<ServiceLock> held(*api.lock);
        reply = change.apply(*api.faults);
    }
    send(response, reply);
}

}  // namespace

void FaultRoutes::registerOn(httplib::Server& server, const ApiContext& context) {
    const ApiContext* api = &context;
    // The snapshot is filled under the lock and turned into JSON after it, so formatting never
    // holds up the Modbus thread.
    server.Get("/api/faults", [api](const httplib::Request&, httplib::Response& response) {
        FaultControl::Snapshot snapshot;
        {
            const std::lock_guard<ServiceLock> held(*api->lock);
            FaultControl::snapshot(*api->faults, snapshot);
        }
        response.set_content(FaultControl::toJson(snapshot), JsonReply::CONTENT_TYPE);
    });
    server.Post("/api/faults", [api](const httplib::Request& request, httplib::Response& response) {
        FaultControl::Change change = FaultControl::parseAdd(request.body, api->protocol);
        apply(*api, change, response);
    });
    // Before the numbered routes, which would take "delay" as a rule number.
    server.Put("/api/faults/delay",
               [api](const httplib::Request& request, httplib::Response& response) {
                   FaultControl::Change change = FaultControl::parseDelay(request.body);
                   apply(*api, change, response);
               });
    // [^/]+ takes any one path segment; whether it is a rule number is for parseSwitch to decide.
    server.Put(R"(/api/faults/([^/]+))",
               [api](const httplib::Request& request, httplib::Response& response) {
                   FaultControl::Change change =
                       FaultControl::parseSwitch(request.matches[1].str(), request.body);
                   apply(*api, change, response);
               });
    server.Delete(R"(/api/faults/([^/]+))", [api](const httplib::Request& request,
                                                  httplib::Response& response) {
        FaultControl::Change change = FaultControl::parseRemove(request.matches[1].str());
        apply(*api, change, response);
    });
}
