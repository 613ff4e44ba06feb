// Fuzz target: the walk through an interleaved cell's units. The input is four bytes (the cell's
// first and last sector, whether the VOBU address map lists every sector that opens with a pack
// header, and a spare), then the title set's sectors, 2048 bytes each (a short last one counts
// as unreadable). Whatever the packs say, the walk ends after at most one read per sector of the
// cell plus one, and units it returns lie inside the cell, in order, without overlap, from its
// first sector to its last.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzcheck.h"
#include "vobreader/ilvu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    Spindra::InterleavedCell cell;
    cell.span = {data[0], data[1]};
    const bool listAll = data[2] & 1;
    const uint8_t* sectors = data + 4;
    const size_t count = (size - 4) / Spindra::kSectorSize;
    if (listAll)
        for (size_t n = 0; n < count; ++n) {
            const uint8_t* s = sectors + n * Spindra::kSectorSize;
            if (n >= cell.span.first && n <= cell.span.last && s[0] == 0 && s[1] == 0 && s[2] == 1 && s[3] == 0xBA)
                cell.vobuStarts.push_back(static_cast<uint32_t>(n));
        }
    size_t reads = 0;
    auto read = [&](uint32_t n, uint8_t* sector) {
        ++reads;
        if (n >= count)
            return false;
        std::memcpy(sector, sectors + static_cast<size_t>(n) * Spindra::kSectorSize, Spindra::kSectorSize);
        return true;
    };
    std::vector<Spindra::SectorSpan> units;
    std::wstring why;
    const bool ok = Spindra::WalkInterleavedCell(cell, read, units, why);
    FUZZ_CHECK(reads <=
               static_cast<size_t>(cell.span.last >= cell.span.first ? cell.span.last - cell.span.first + 2 : 0));
    FUZZ_CHECK(ok == why.empty());
    if (ok) {
        FUZZ_CHECK(!units.empty());
        FUZZ_CHECK(units.front().first == cell.span.first && units.back().last == cell.span.last);
        for (size_t i = 0; i < units.size(); ++i) {
            FUZZ_CHECK(units[i].first <= units[i].last);
            FUZZ_CHECK(i == 0 || units[i].first > units[i - 1].last);
        }
    }
    return 0;
}
