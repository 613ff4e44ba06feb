// The class identifier of the Fontar source filter, shared by its registration, its GetClassID
// and the tests. Programs create the filter by its ProgID "Qev.Fontar" instead.
#pragma once

#include "qev/wintypes.h"

namespace Fontar {

// {480D518C-9A66-4888-9AA7-20244C69DCA6}
inline constexpr CLSID CLSID_Fontar = {0x480D518C, 0x9A66, 0x4888, {0x9A, 0xA7, 0x20, 0x24, 0x4C, 0x69, 0xDC, 0xA6}};

} // namespace Fontar
