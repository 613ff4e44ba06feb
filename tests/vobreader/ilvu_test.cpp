// The walk through an interleaved cell's units on a synthetic title set of navigation packs: two
// angles, three units each, two VOBUs of two sectors per unit. Damaged packs and tables that
// disagree with the chain are refused with a reason, never followed out of the cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vobreader/ilvu.h"

namespace {

using Spindra::InterleavedCell;
using Spindra::NavPack;
using Spindra::SectorSpan;

// With these values a unit is 2 * 2 = 4 sectors and the whole set 2 angles * 3 units * 4 = 24
// sectors, 0 to 23. The refusal texts further down spell out sector numbers that follow from this,
// so changing a value here means changing them too.
constexpr std::uint32_t kVobu = 2, kUnitVobus = 2, kUnits = 3, kUnit = kVobu * kUnitVobus;

// Big-endian, as the navigation pack's fields are stored, whatever the host's byte order.
void Put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// A navigation pack as DVDs carry it: pack header, system header, PCI and DSI packets.
void WriteNav(std::uint8_t* s, const NavPack& nav)
{
    std::memset(s, 0, Spindra::kSectorSize);
    // Byte 4, 0x44, begins with the bits 01 that mark an MPEG-2 pack header; the MPEG-1 case below
    // overwrites that byte.
    const std::uint8_t pack[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    std::memcpy(s, pack, 14);
    // The length 18 counts from after these six bytes, so the PCI packet has to start at 14 + 6 +
    // 18 = 38.
    const std::uint8_t system[6] = {0, 0, 1, 0xBB, 0, 18};
    std::memcpy(s + 14, system, 6);
    // Length 0x03D4 is 980: 38 + 6 + 980 = 1024, where the DSI packet starts. The last byte, 0,
    // marks PCI; the DSI packet has 1 there.
    const std::uint8_t pci[7] = {0, 0, 1, 0xBF, 0x03, 0xD4, 0x00};
    std::memcpy(s + 38, pci, 7);
    // Length 0x03FA is 1018: 1024 + 6 + 1018 = 2048, exactly the sector's end.
    const std::uint8_t dsi[7] = {0, 0, 1, 0xBF, 0x03, 0xFA, 0x01};
    std::memcpy(s + 1024, dsi, 7);
    // DSI fields are counted from after the packet's seven leading bytes, 1024 + 7.
    std::uint8_t* d = s + 1031;
    Put32(d + 4, nav.lbn);
    Put32(d + 8, nav.vobuEnd);
    d[32] = static_cast<std::uint8_t>(nav.category >> 8);
    d[33] = static_cast<std::uint8_t>(nav.category);
    Put32(d + 34, nav.ilvuEnd);
    Put32(d + 38, nav.nextIlvu);
}

// The set's VOBUs by their first sector, as the packs will say; units of angle 1 and 2 alternate.
struct Layout {
    // The key is the sector a pack is written to and lbn the place it claims, so a case can make
    // the two disagree.
    std::map<std::uint32_t, NavPack> navs;
    std::vector<std::function<void(std::vector<std::uint8_t>&)>> damage; // applied to the bytes
    // Indexed from 0: cell[0] is angle 1.
    InterleavedCell cell[2];

    Layout()
    {
        for (int a = 0; a < 2; ++a) {
            // A cell's span also covers the other angle's units lying between its own: 0 to 19 for
            // cell[0], 4 to 23 for cell[1].
            cell[a].span = {Unit(a, 0), Unit(a, kUnits - 1) + kUnit - 1};
            for (std::uint32_t u = 0; u < kUnits; ++u) {
                const std::uint32_t first = Unit(a, u), last = first + kUnit - 1;
                cell[a].pieces.push_back({first, last});
                for (std::uint32_t v = 0; v < kUnitVobus; ++v) {
                    const std::uint32_t at = first + v * kVobu;
                    NavPack& n = navs[at];
                    n.lbn = at;
                    n.vobuEnd = kVobu - 1;
                    n.category = static_cast<std::uint16_t>(Spindra::kInIlvu | (v == 0 ? Spindra::kIlvuStart : 0));
                    // Both distances count from this VOBU, not from the unit's start. In the unit
                    // at 8 to 11, the VOBU at 8 has ilvuEnd 3 and nextIlvu 8, the one at 10 has 1
                    // and 6. The last unit's nextIlvu is 0.
                    n.ilvuEnd = last - at;
                    n.nextIlvu = u + 1 < kUnits ? Unit(a, u + 1) - at : 0;
                }
            }
        }
        // A second pass, because a cell's list includes the other angle's VOBUs inside its span,
        // so navs must be complete. The map's order keeps the lists ascending: cell[0] gets 0, 2,
        // up to 18.
        for (const auto& [at, nav] : navs)
            for (InterleavedCell& c : cell)
                if (at >= c.span.first && at <= c.span.last)
                    c.vobuStarts.push_back(at);
    }
    // Angle 0 has its units at 0, 8 and 16, angle 1 at 4, 12 and 20.
    static std::uint32_t Unit(int angle, std::uint32_t u) { return (2 * u + angle) * kUnit; }

    std::vector<std::uint8_t> Bytes() const
    {
        // Sectors without a pack stay zero, so erasing an entry from navs leaves no start code
        // there.
        std::vector<std::uint8_t> b(2 * kUnits * kUnit * Spindra::kSectorSize);
        for (const auto& [at, nav] : navs)
            WriteNav(b.data() + at * Spindra::kSectorSize, nav);
        std::vector<std::uint8_t> damaged = b;
        for (const auto& d : damage)
            d(damaged);
        return damaged;
    }

    bool Walk(int angle, std::vector<SectorSpan>& units, std::wstring& why) const
    {
        const std::vector<std::uint8_t> bytes = Bytes();
        auto read = [&](std::uint32_t n, std::uint8_t* sector) {
            // Widened before adding and multiplying, so a huge sector number from a damaged pack
            // fails here instead of wrapping to a small offset.
            if ((static_cast<std::size_t>(n) + 1) * Spindra::kSectorSize > bytes.size())
                return false;
            std::memcpy(sector, bytes.data() + static_cast<std::size_t>(n) * Spindra::kSectorSize,
                        Spindra::kSectorSize);
            return true;
        };
        return Spindra::WalkInterleavedCell(cell[angle], read, units, why);
    }
};

TEST(Ilvu, EachAngleIsItsOwnUnits)
{
    Layout layout;
    for (int angle = 0; angle < 2; ++angle) {
        std::vector<SectorSpan> units;
        std::wstring why;
        ASSERT_TRUE(layout.Walk(angle, units, why)) << angle;
        EXPECT_EQ(units, layout.cell[angle].pieces) << angle;
    }
    // Tables that do not split the cell, or say nothing, leave the packs to tell.
    layout.cell[0].pieces = {layout.cell[0].span};
    // Cell 0 now has one piece equal to its span and cell 1 has neither pieces nor a VOBU map;
    // both walks must still find three units.
    layout.cell[1].pieces.clear();
    layout.cell[1].vobuStarts.clear();
    for (int angle = 0; angle < 2; ++angle) {
        std::vector<SectorSpan> units;
        std::wstring why;
        EXPECT_TRUE(layout.Walk(angle, units, why)) << angle;
        EXPECT_EQ(units.size(), kUnits);
    }
}

TEST(Ilvu, AChainThatContradictsItselfOrTheTablesIsRefused)
{
    const std::uint32_t second = Layout::Unit(0, 1); // angle 1's second unit
    // Each damage edits a fresh Layout, after its tables were built from the intact packs, and why
    // is a part of the expected reason. The chain that turns back adds -8 to sector 8, which wraps
    // to sector 0, a unit already walked.
    struct Case {
        const char* name;
        std::function<void(Layout&)> damage;
        const wchar_t* why;
    } cases[] = {
        {"no pack at the next unit", [&](Layout& l) { l.navs.erase(second); },
         L"no navigation pack opens the VOBU at sector 8"},
        {"a pack elsewhere", [&](Layout& l) { l.navs[second].lbn = 99; }, L"gives its place as sector 99"},
        {"a unit that does not start", [&](Layout& l) { l.navs[second].category = Spindra::kInIlvu; },
         L"the VOBU at sector 8 does not open an interleaved unit"},
        {"a unit past the cell", [&](Layout& l) { l.navs[second].ilvuEnd = 0xFFFFFFF0u; }, L"past the cell"},
        {"a chain that ends early", [&](Layout& l) { l.navs[second].nextIlvu = 0; },
         L"names no next unit inside the cell"},
        {"a chain that turns back", [&](Layout& l) { l.navs[second].nextIlvu = static_cast<std::uint32_t>(-8); },
         L"names no next unit inside the cell"},
        {"a chain that leaves the cell", [&](Layout& l) { l.navs[second].nextIlvu = 1000; },
         L"names no next unit inside the cell"},
        {"a VOBU past its unit", [&](Layout& l) { l.navs[second + kVobu].vobuEnd = 5; },
         L"runs past its interleaved unit"},
        {"a second VOBU that starts a unit", [&](Layout& l) { l.navs[second + kVobu].category |= Spindra::kIlvuStart; },
         L"does not continue the interleaved unit at sector 8"},
        {"a VOBU the map lacks", [&](Layout& l) { std::erase(l.cell[0].vobuStarts, second + kVobu); },
         L"the VOBU at sector 10 is not in the VOBU address map"},
        {"a map VOBU no pack leads to",
         [&](Layout& l) {
             // Sector 9 lies inside the unit at 8 to 11, between its VOBUs at 8 and 10. Sorting
             // keeps the list ascending, so the stray entry is the one thing wrong with it.
             l.cell[0].vobuStarts.push_back(second + 1);
             std::sort(l.cell[0].vobuStarts.begin(), l.cell[0].vobuStarts.end());
         },
         L"a VOBU at sector 9 that no navigation pack leads to"},
        {"other pieces", [&](Layout& l) { l.cell[0].pieces.pop_back(); }, L"cuts the cell into 2 pieces"},
        {"a chain past the set",
         [&](Layout& l) {
             // The wider span lets 16 + 100 = 116 pass as inside the cell, so the read, which ends
             // at sector 23, is what fails.
             l.cell[0].span.last = 1000;
             l.navs[Layout::Unit(0, 2)].nextIlvu = 100;
         },
         L"cannot be read at sector 116"},
        {"a cell that ends first",
         [&](Layout& l) {
             l.cell[0].span.last = 0;
             l.cell[0].span.first = 5;
         },
         L"ends before it begins"},
        // Byte damage inside the pack.
        {"an MPEG-1 pack", [&](Layout& l) { l.damage.push_back([&](auto& b) { b[second * 2048 + 4] = 0x21; }); },
         L"no navigation pack opens the VOBU at sector 8"},
        {"a DSI cut short",
         [&](Layout& l) {
             // Bytes 1028 and 1029 are the DSI packet's length; 20 is too short to reach the
             // fields at d + 32 and beyond.
             l.damage.push_back([&](auto& b) {
                 b[second * 2048 + 1028] = 0;
                 b[second * 2048 + 1029] = 20;
             });
         },
         L"no navigation pack opens"},
        {"a DSI past the sector",
         [&](Layout& l) { l.damage.push_back([&](auto& b) { b[second * 2048 + 1028] = 0x08; }); },
         L"no navigation pack opens"},
        {"no PCI before the DSI", [&](Layout& l) { l.damage.push_back([&](auto& b) { b[second * 2048 + 44] = 1; }); },
         L"no navigation pack opens"},
        {"a video packet first", [&](Layout& l) { l.damage.push_back([&](auto& b) { b[second * 2048 + 17] = 0xE0; }); },
         L"no navigation pack opens"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so no damage carries over to the next.
        Layout layout;
        c.damage(layout);
        std::vector<SectorSpan> units;
        std::wstring why;
        EXPECT_FALSE(layout.Walk(0, units, why)) << c.name;
        EXPECT_NE(why.find(c.why), std::wstring::npos) << c.name << ": " << std::string(why.begin(), why.end());
    }
}

} // namespace
