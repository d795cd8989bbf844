#pragma once
// The web page for the person at the desk: GET / and its files under /ui/, built into the
// binary, and the chart library that Debian's libjs-chart.js installs, read once at start-up
// (the page does without its chart when the file is missing).

#include <httplib.h>

class PageRoutes {
  public:
    static constexpr const char* CHART_JS = "/usr/share/javascript/chart.js/chart.min.js";

    static void registerOn(httplib::Server& server);
};
