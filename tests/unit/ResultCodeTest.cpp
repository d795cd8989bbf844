/*
 * Checks getResultText. Each known code must map to its fixed text, and every integer outside a
 * listed set must map to "Unknown error".
 */
#include "engine/ResultCode.h"

#include <gtest/gtest.h>

#include <string>

TEST(ResultCode, KnownCodesHaveTheirTexts) {
    EXPECT_STREQ(getResultText(RESULT_SUCCESS), "Operation was successful");
    EXPECT_STREQ(getResultText(ERR_ILLEGAL_ARGUMENT), "Illegal argument error");
    EXPECT_STREQ(getResultText(ERR_ILLEGAL_SLAVE_ADDRESS), "Slave address 0 is illegal in this context");
    EXPECT_STREQ(getResultText(ERR_PORT_ALREADY_BOUND), "TCP Port alread bound");
    EXPECT_STREQ(getResultText(ERR_PORT_NOT_AVAILABLE), "TCP Port not available");
    EXPECT_STREQ(getResultText(ERR_SERIAL_LINE), "Serial line error");
    EXPECT_STREQ(getResultText(ERR_EXCEPTION_RESPONSE), "Modbus exception response");
    EXPECT_STREQ(getResultText(ERR_GATEWAY_TARGET_FAILED_RESPONSE),
                 "Gateway Target Device Failed exception response");
}

TEST(ResultCode, EveryCodeOutsideTheSetIsUnknown) {
    // Lists every code that has its own text. Adding a result code means adding it here, or the
    // sweep below fails for it.
    const int known[] = {0,   1,   2,   4,   5,   64,  65,  66,  67,  68,  69,  70,  71,  72,  73, 74,
                         75,  128, 129, 130, 131, 132, 133, 134, 135, 160, 161, 162, 163, 164, 170, 171};
    // Sweeps -300 to 300 in both directions. A listed code must not give "Unknown error", and an
    // unlisted one must.
    for (int code = -300; code <= 300; ++code) {
        bool isKnown = false;
        for (int k : known) isKnown = isKnown || k == code;
        EXPECT_EQ(std::string(getResultText(code)) == "Unknown error", !isKnown) << "code " << code;
    }
    // The extremes of int fall outside the sweep, so they are checked on their own.
    EXPECT_STREQ(getResultText(INT32_MIN), "Unknown error");
    EXPECT_STREQ(getResultText(INT32_MAX), "Unknown error");
}
