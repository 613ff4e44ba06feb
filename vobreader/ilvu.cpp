/*
 * Finds which sectors of an interleaved stretch belong to one cell. The walk reads a VOBU's
 * opening sector through the caller's reader, parses it as a navigation pack and adds the pack's
 * relative addresses to the current sector to get the next one to read. A unit is followed VOBU by
 * VOBU to its end before the walk leaves for the next unit. Afterwards the result is compared with
 * the address tables, where the cell has them. Nothing is kept between calls, and a failed walk
 * can leave `units` partly filled.
 */
#include "vobreader/ilvu.h"

#include <algorithm>

namespace Spindra {

namespace {

std::uint32_t Be32(const std::uint8_t* p)
{
    // The bytes are widened before the shift: as plain ints, a first byte of 0x80 or more would be
    // shifted into the sign bit. 00 00 04 D2 gives 1234.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

std::uint16_t Be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Offsets in the DSI packet's data, after its sub-stream byte.
constexpr std::size_t kDsiLbn = 4;
constexpr std::size_t kDsiVobuEnd = 8;
constexpr std::size_t kDsiCategory = 32;
constexpr std::size_t kDsiIlvuEnd = 34;
constexpr std::size_t kDsiNextIlvu = 38;
// The last field read starts at 38 and takes four bytes, so the data must hold 42. Raise this when
// reading a later field.
constexpr std::size_t kDsiNeeded = 42;

std::wstring Sector(std::uint64_t n)
{
    return L"sector " + std::to_wstring(n);
}

} // namespace

bool ReadNavPack(const std::uint8_t* p, NavPack& nav)
{
    // The top bits 01 after the start code mark an MPEG-2 pack header; an MPEG-1 pack has other
    // bits there and is refused.
    if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA || (p[4] & 0xC0) != 0x40)
        return false;
    // The low three bits of byte 13 count the stuffing bytes, so the first packet starts at 14 to
    // 21.
    std::size_t at = 14 + (p[13] & 7);
    bool pci = false;
    while (at + 6 <= kSectorSize) {
        if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
            return false;
        const std::uint8_t id = p[at + 3];
        const std::size_t length = Be16(p + at + 4);
        const std::size_t data = at + 6;
        // A packet may end exactly at the sector's end, but not beyond it. This check comes before
        // any of the packet's data is read.
        if (data + length > kSectorSize)
            return false;
        if (id == 0xBF && length >= 1) {
            const std::uint8_t sub = p[data];
            if (sub == 0 && !pci) {
                pci = true;
            } else if (sub == 1 && pci) {
                // The length counts the sub-stream byte, which the offsets leave out. `nav` is
                // written only after this check, so a refused sector leaves it as it was.
                if (length - 1 < kDsiNeeded)
                    return false;
                const std::uint8_t* dsi = p + data + 1;
                nav.lbn = Be32(dsi + kDsiLbn);
                nav.vobuEnd = Be32(dsi + kDsiVobuEnd);
                nav.category = Be16(dsi + kDsiCategory);
                nav.ilvuEnd = Be32(dsi + kDsiIlvuEnd);
                nav.nextIlvu = Be32(dsi + kDsiNextIlvu);
                return true;
            } else {
                return false;
            }
        } else if (id != 0xBB || pci) {
            // Only a system header may stand before the two packets.
            return false;
        }
        at = data + length;
    }
    return false;
}

bool WalkInterleavedCell(const InterleavedCell& cell, const SectorReader& read, std::vector<SectorSpan>& units,
                         std::wstring& why)
{
    units.clear();
    // Kept in 64 bits so that adding a 32-bit address from a damaged pack cannot wrap: 1000 +
    // 0xFFFFFFFF stays above the cell's end instead of becoming 999.
    const std::uint64_t first = cell.span.first, last = cell.span.last;
    if (last < first) {
        why = L"the cell ends before it begins";
        return false;
    }
    std::uint8_t sector[kSectorSize];
    auto navAt = [&](std::uint64_t n, NavPack& nav) -> bool {
        if (!read(static_cast<std::uint32_t>(n), sector)) {
            why = L"the title set cannot be read at " + Sector(n);
            return false;
        }
        if (!ReadNavPack(sector, nav)) {
            why = L"no navigation pack opens the VOBU at " + Sector(n);
            return false;
        }
        if (nav.lbn != n) {
            why = L"the navigation pack at " + Sector(n) + L" gives its place as " + Sector(nav.lbn);
            return false;
        }
        return true;
    };
    // An empty map accepts any sector. The binary search relies on the starts being ascending.
    auto inMap = [&](std::uint64_t n) {
        return cell.vobuStarts.empty() ||
               std::binary_search(cell.vobuStarts.begin(), cell.vobuStarts.end(), static_cast<std::uint32_t>(n));
    };

    // Filled in ascending order, because the walk only moves forward; the binary search after the
    // walk depends on that.
    std::vector<std::uint32_t> visited;
    // Every step moves forward inside the cell, so the walk ends after at most one read per
    // sector of it, whatever the packs say.
    for (std::uint64_t unit = first;;) {
        NavPack nav;
        if (!navAt(unit, nav))
            return false;
        if ((nav.category & (kInIlvu | kIlvuStart)) != (kInIlvu | kIlvuStart)) {
            why = L"the VOBU at " + Sector(unit) + L" does not open an interleaved unit";
            return false;
        }
        // Both addresses come from the unit's first pack and must be taken now, since the inner
        // loop overwrites `nav`. For a unit at 100 with ilvuEnd 19 and nextIlvu 40, the unit is
        // 100 to 119 and the next starts at 140.
        const std::uint64_t unitEnd = unit + nav.ilvuEnd, next = unit + nav.nextIlvu;
        if (unitEnd > last) {
            why = L"the interleaved unit at " + Sector(unit) + L" ends at " + Sector(unitEnd) + L", past the cell";
            return false;
        }
        // The unit's VOBUs follow each other up to its last sector.
        for (std::uint64_t vobu = unit;;) {
            if (!inMap(vobu)) {
                why = L"the VOBU at " + Sector(vobu) + L" is not in the VOBU address map";
                return false;
            }
            visited.push_back(static_cast<std::uint32_t>(vobu));
            // With a unit of 100 to 119, a VOBU at 100 with vobuEnd 9 ends at 109; the next is
            // read at 110 and closes the unit if its vobuEnd is 9 too.
            const std::uint64_t vobuEnd = vobu + nav.vobuEnd;
            if (vobuEnd > unitEnd) {
                why = L"the VOBU at " + Sector(vobu) + L" runs past its interleaved unit's end at " + Sector(unitEnd);
                return false;
            }
            if (vobuEnd == unitEnd)
                break;
            vobu = vobuEnd + 1;
            if (!navAt(vobu, nav))
                return false;
            // A later VOBU must lie in a unit without opening one; a start bit here would mean
            // that the first pack gave the wrong end.
            if ((nav.category & (kInIlvu | kIlvuStart)) != kInIlvu) {
                why = L"the VOBU at " + Sector(vobu) + L" does not continue the interleaved unit at " + Sector(unit);
                return false;
            }
        }
        units.push_back({static_cast<std::uint32_t>(unit), static_cast<std::uint32_t>(unitEnd)});
        // The walk succeeds only when a unit ends on the cell's last sector; that unit's next
        // address is not looked at.
        if (unitEnd == last)
            break;
        // A next address of 0 gives the unit's own start and is refused here too, as the cell's
        // end has not been reached.
        if (next <= unitEnd || next > last) {
            why = L"the interleaved unit at " + Sector(unit) + L" names no next unit inside the cell";
            return false;
        }
        unit = next;
    }

    // The tables agree: every VOBU the map places inside the units was walked, and a cell address
    // table that splits the cell splits it into these units.
    for (const SectorSpan& u : units) {
        auto from = std::lower_bound(cell.vobuStarts.begin(), cell.vobuStarts.end(), u.first);
        // Starts between the units belong to other angles or branches and are passed over.
        for (auto it = from; it != cell.vobuStarts.end() && *it <= u.last; ++it)
            if (!std::binary_search(visited.begin(), visited.end(), *it)) {
                why = L"the VOBU address map has a VOBU at " + Sector(*it) + L" that no navigation pack leads to";
                return false;
            }
    }
    // A single piece says nothing about how the cell is split. Otherwise number, first and last
    // sectors must all match, after sorting a copy because the table need not be in order.
    if (cell.pieces.size() > 1) {
        std::vector<SectorSpan> pieces = cell.pieces;
        std::sort(pieces.begin(), pieces.end(),
                  [](const SectorSpan& a, const SectorSpan& b) { return a.first < b.first; });
        if (pieces != units) {
            why = L"the cell address table cuts the cell into " + std::to_wstring(pieces.size()) +
                  L" pieces, the navigation packs into " + std::to_wstring(units.size()) + L" other ones";
            return false;
        }
    }
    return true;
}

} // namespace Spindra
