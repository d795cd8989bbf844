#pragma once
// The API's OpenAPI document (app/http/openapi.json), built into the binary by CMake.

extern const char* const OPENAPI_TEXT;
