/*
 * Registers the routes of the desk page. Three texts compiled into the binary are served with
 * headers that require revalidation and forbid framing by any other site. The chart library is
 * read from disk once, when the routes are registered, and kept in memory for every later request.
 */
#include "app/http/PageRoutes.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/http/JsonReply.h"
#include "app/http/WebFiles.h"

namespace {

void serveText(httplib::Server& server, const char* path, const char* text, const char* type) {
    // The lambda captures only the two pointers, so the built-in texts must stay valid for as long
    // as the server runs.
    server.Get(path, [text, type](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-cache");
        // The page changes the device: no other site may frame it and lure clicks onto it.
        response.set_header("X-Frame-Options", "DENY");
        response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
        response.set_content(text, type);
    });
}

}  // namespace

void PageRoutes::registerOn(httplib::Server& server) {
    serveText(server, "/", WEB_INDEX_HTML, "text/html; charset=utf-8");
    serveText(server, "/ui/app.js", WEB_APP_JS, "text/javascript; charset=utf-8");
    serveText(server, "/ui/style.css", WEB_STYLE_CSS, "text/css; charset=utf-8");
    // A missing or unreadable file yields an empty string rather than an error, so start-up
    // continues and each request for the chart gets a 404 instead.
    std::ifstream file(CHART_JS, std::ios::binary);
    // The shared pointer lets every copy of the handler share one string of the file's bytes.
    auto chart = std::make_shared<const std::string>(std::istreambuf_iterator<char>(file),
                                                     std::istreambuf_iterator<char>());
    server.Get("/ui/chart.js", [chart](const httplib::Request&, httplib::Response& response) {
        if (chart->empty()) {
            JsonReply::error(
                response, 404,
                std::string("the chart library is not installed: ") + PageRoutes::CHART_JS);
            return;
        }
        response.set_content(*chart, "text/javascript; charset=utf-8");
    });
}
