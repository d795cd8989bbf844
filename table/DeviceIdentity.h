#pragma once
// The texts a diagnostic table reports about the device it plays (identification objects
// 0, 2, 3 and 6). They come from the application, which owns them; a table only points at
// them, so they must outlive it.

struct DeviceIdentity {
    const char* vendorName = "";
    const char* vendorUrl = "";
    const char* revision = "";
    const char* applicationName = "";
};
