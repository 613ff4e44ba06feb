// FourCC subtypes: the platform's pattern with the characters in Data1, first in the lowest byte.
#include <gtest/gtest.h>

#include "common/fourccguid.h"
#include "qev/dshow.h"

namespace {

TEST(FourCCGUID, Vp80MatchesThePlatformPattern)
{
    const GUID expected = {0x30385056, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    const FourCCGUID vp80("VP80");
    EXPECT_EQ(vp80.Data1, 0x30385056u);
    EXPECT_TRUE(IsEqualGUID(vp80, expected));
    EXPECT_TRUE(IsEqualGUID(FourCCGUID("VP80"), vp80));
    EXPECT_FALSE(IsEqualGUID(FourCCGUID("VP90"), vp80));
}

TEST(FourCCGUID, KnownSubtypesOfTheSamePattern)
{
    // MEDIATYPE_Video and MEDIATYPE_Audio are themselves built on this pattern.
    EXPECT_TRUE(IsEqualGUID(FourCCGUID("vids"), MEDIATYPE_Video));
    EXPECT_TRUE(IsEqualGUID(FourCCGUID("auds"), MEDIATYPE_Audio));
    // Bytes above 0x7F keep their value in Data1.
    EXPECT_EQ(FourCCGUID("\xff\x01\x80\x7f").Data1, 0x7F8001FFu);
}

TEST(FourCCGUIDDeathTest, OtherLengthsBreakAnInvariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FourCCGUID("VP8"), "assertion failed");
    EXPECT_DEATH(FourCCGUID("VP800"), "assertion failed");
}

} // namespace
