// The class identifier of the VOB set reader. The reader registers it and the conversion program
// creates the reader by it, so both include this one definition.
#pragma once

#include "qev/wintypes.h"

// {33B2C140-4FAB-4783-B218-310158F24CF2}
inline constexpr CLSID CLSID_Spindra = {0x33B2C140, 0x4FAB, 0x4783, {0xB2, 0x18, 0x31, 0x01, 0x58, 0xF2, 0x4C, 0xF2}};
