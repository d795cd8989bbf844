#pragma once
// Who and what this program is: the texts of the banner and of the identification
// objects, kept in one place.

inline constexpr const char* PROGRAM_NAME = "kelvro";
inline constexpr const char* PROGRAM_VERSION = "3.4";
inline constexpr const char* MAKER_NAME = "Halvorn";
inline constexpr const char* MAKER_COPYRIGHT = "Copyright (c) Halvorn. All rights reserved.";
inline constexpr const char* MAKER_URL = "https://www.halvorn.example";
