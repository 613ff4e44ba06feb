// Media subtypes that the platform names by a four-character code: the GUID
// {XXXXXXXX-0000-0010-8000-00AA00389B71} with the four characters in Data1, the first in the
// lowest byte. Each module builds the ones it needs once, at load, into a module-level constant:
//   const FourCCGUID s_vp80("VP80");
#pragma once

#include "qev/wintypes.h"

struct FourCCGUID : GUID {
    // str must hold exactly four 8-bit characters.
    explicit FourCCGUID(const char* str);
};
static_assert(sizeof(FourCCGUID) == sizeof(GUID), "FourCCGUID adds no members");
