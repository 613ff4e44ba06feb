// The class identifier of the Riftel splitter filter and the Matroska stream subtype its input
// pin registers, shared by the registration, GetClassID and the tests.
#pragma once

#include "qev/wintypes.h"

namespace Riftel {

// {8029BB50-DBFD-48FF-9662-76D23EBC58B1}
inline constexpr CLSID CLSID_Riftel = {0x8029BB50, 0xDBFD, 0x48FF, {0x96, 0x62, 0x76, 0xD2, 0x3E, 0xBC, 0x58, 0xB1}};

// A Matroska byte stream: the subtype of MEDIATYPE_Stream the splitter registers for its input.
// {2A8057AA-DAE0-420B-B6FB-CCCF69ED4A21}
inline constexpr GUID MEDIASUBTYPE_Matroska = {
    0x2A8057AA, 0xDAE0, 0x420B, {0xB6, 0xFB, 0xCC, 0xCF, 0x69, 0xED, 0x4A, 0x21}};

} // namespace Riftel
