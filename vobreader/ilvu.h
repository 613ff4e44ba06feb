// Interleaved cells: in an angle block (or a seamless branch) the cells of every angle share one
// stretch of the title set, in which their interleaved units (ILVUs) alternate. Each ILVU is a
// run of whole VOBUs of one angle; the navigation pack that opens each VOBU says, in its data
// search information (DSI), whether the VOBU lies in an ILVU, where that ILVU ends and where the
// same angle's next ILVU starts. WalkInterleavedCell follows that chain from the cell's first
// sector and returns the units that make up the cell, so that only they are served.
//
// Everything read here is the disc's own data, which may be damaged: every address is checked
// against the cell before it is followed, each step moves forward, and a chain that contradicts
// itself, the cell address table or the VOBU address map is refused with a reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Spindra {

constexpr std::uint32_t kSectorSize = 2048;

// Sectors [first, last] of the title set, both included, as the information files count them.
struct SectorSpan {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool operator==(const SectorSpan&) const = default;
};

// What a VOBU's navigation pack says of its place; addresses relative to the pack's sector.
struct NavPack {
    std::uint32_t lbn = 0;      // the sector the pack says it lies at
    std::uint32_t vobuEnd = 0;  // the VOBU's last sector
    std::uint16_t category = 0; // seamless playback category (kInIlvu, kIlvuStart)
    std::uint32_t ilvuEnd = 0;  // the ILVU's last sector
    std::uint32_t nextIlvu = 0; // the first sector of the same angle's next ILVU, 0 for none
};
constexpr std::uint16_t kInIlvu = 0x4000;
constexpr std::uint16_t kIlvuStart = 0x2000;

// Reads a navigation pack: a pack header, then the PCI and DSI packets (private stream 2,
// sub-streams 0 and 1), optionally after a system header, all inside the one sector. False when
// the sector holds no such pack.
bool ReadNavPack(const std::uint8_t* sector, NavPack& nav);

struct InterleavedCell {
    SectorSpan span;                       // first_sector .. last_sector of the cell playback entry
    std::vector<SectorSpan> pieces;        // the cell address table's pieces of the cell; may be empty
    std::vector<std::uint32_t> vobuStarts; // the VOBU address map's starts inside span, ascending; may be empty
};

// Reads sector n of the title set into 2048 bytes; false when it cannot.
using SectorReader = std::function<bool(std::uint32_t n, std::uint8_t* sector)>;

// The cell's ILVUs in order. False, with `why` a phrase for the user ("the navigation pack at
// sector 1234 ..."), when the chain cannot be followed or disagrees with the tables.
bool WalkInterleavedCell(const InterleavedCell& cell, const SectorReader& read, std::vector<SectorSpan>& units,
                         std::wstring& why);

} // namespace Spindra
