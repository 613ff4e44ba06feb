/*
 * Packs four characters into Data1 ahead of a fixed tail: "VP80" gives Data1 0x30385056.
 */
#include "common/fourccguid.h"

#include <cstring>

#include "common/qevassert.h"

FourCCGUID::FourCCGUID(const char* str) : GUID{}
{
    QEV_ASSERT(str && std::strlen(str) == 4);
    // Unsigned bytes keep characters above 0x7F from sign-extending into their neighbours.
    const auto* b = reinterpret_cast<const unsigned char*>(str);
    Data1 = static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 | static_cast<DWORD>(b[2]) << 16 |
            static_cast<DWORD>(b[3]) << 24;
    Data2 = 0x0000;
    Data3 = 0x0010;
    static constexpr BYTE tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(Data4, tail, sizeof tail);
}
