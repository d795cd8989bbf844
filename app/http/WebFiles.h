#pragma once
// The web page's files (app/http/web/), built into the binary by CMake.

extern const char* const WEB_INDEX_HTML;
extern const char* const WEB_APP_JS;
extern const char* const WEB_STYLE_CSS;
