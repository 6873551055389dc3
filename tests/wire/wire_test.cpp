#include <gtest/gtest.h>

#include "wire/wire.h"

using velloro::Bytes;
using velloro::Wire;

TEST(WireFrame, EmptyPayloadIsFourZeroBytes)
{
    EXPECT_EQ(Wire::frame({}).value(), Bytes::fromHex("00000000"));
}
