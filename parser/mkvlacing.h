// Lacing: how a block that holds several frames gives their sizes. Internal to the parser.
#pragma once

#include "qev/dshow.h"

#include <vector>

namespace MkvParser {

constexpr BYTE kLacingBits = 0x06;
constexpr BYTE kXiphLacing = 0x02;
constexpr BYTE kFixedLacing = 0x04;
constexpr BYTE kEbmlLacing = 0x06;

// The frame sizes of a lace whose count byte is at pos and whose data ends at stop; on S_OK pos
// is the first frame's position. Every size is checked against what is left of the block: a
// lace that does not add up, or has an empty frame, is damage.
HRESULT ReadLace(IAsyncReader* pReader, BYTE lacing, long long& pos, long long stop, std::vector<long long>& sizes);

} // namespace MkvParser
