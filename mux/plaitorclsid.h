// The class identifier of the Plaitor muxer filter, shared by its registration, its
// GetClassID and the tests. Programs create the filter by its ProgID "Qev.Plaitor" instead.
#pragma once

#include "qev/wintypes.h"

namespace Plaitor {

// {73D8B28C-F379-41FA-9E87-D1627343971B}
inline constexpr CLSID CLSID_Plaitor = {0x73D8B28C, 0xF379, 0x41FA, {0x9E, 0x87, 0xD1, 0x62, 0x73, 0x43, 0x97, 0x1B}};

} // namespace Plaitor
