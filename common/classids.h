// The class identifiers of the four filter modules, in one place: each module registers and
// reports its own, and the programs and the tests create the filters by them (Torvane creates
// the VOB set reader by CLSID_Spindra and the muxer by its ProgID "Qev.Plaitor").
#pragma once

#include "qev/wintypes.h"

// The VOB set reader.
// {33B2C140-4FAB-4783-B218-310158F24CF2}
inline constexpr CLSID CLSID_Spindra = {0x33B2C140, 0x4FAB, 0x4783, {0xB2, 0x18, 0x31, 0x01, 0x58, 0xF2, 0x4C, 0xF2}};

namespace Plaitor {

// The Matroska muxer.
// {73D8B28C-F379-41FA-9E87-D1627343971B}
inline constexpr CLSID CLSID_Plaitor = {0x73D8B28C, 0xF379, 0x41FA, {0x9E, 0x87, 0xD1, 0x62, 0x73, 0x43, 0x97, 0x1B}};

} // namespace Plaitor

namespace Riftel {

// The Matroska splitter.
// {8029BB50-DBFD-48FF-9662-76D23EBC58B1}
inline constexpr CLSID CLSID_Riftel = {0x8029BB50, 0xDBFD, 0x48FF, {0x96, 0x62, 0x76, 0xD2, 0x3E, 0xBC, 0x58, 0xB1}};

// A Matroska byte stream: the subtype of MEDIATYPE_Stream the splitter registers for its input.
// {2A8057AA-DAE0-420B-B6FB-CCCF69ED4A21}
inline constexpr GUID MEDIASUBTYPE_Matroska = {
    0x2A8057AA, 0xDAE0, 0x420B, {0xB6, 0xFB, 0xCC, 0xCF, 0x69, 0xED, 0x4A, 0x21}};

} // namespace Riftel

namespace Fontar {

// The Matroska source filter.
// {480D518C-9A66-4888-9AA7-20244C69DCA6}
inline constexpr CLSID CLSID_Fontar = {0x480D518C, 0x9A66, 0x4888, {0x9A, 0xA7, 0x20, 0x24, 0x4C, 0x69, 0xDC, 0xA6}};

} // namespace Fontar
