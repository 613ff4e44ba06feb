// A DVD title with an interleaved angle block, which dvdauthor cannot write: dvdauthor makes one
// program chain of two VOBs with the same chapters (different pictures in each), and this
// rewrites the title set so that the chain becomes one title of two angles, each chapter an angle
// block of two interleaved cells. The VOBUs of both VOBs are copied into the VOB set alternately
// in interleaved units (ILVUs) of two VOBUs, each navigation pack's DSI gets its place, its
// ILVU's end and its angle's next ILVU, and the IFO (and BUP) get the cells' block type, mode,
// interleave flag and sectors, the cell address table's pieces, the VOBU address map and time
// map in the new order, and two angles in the disc's title table. Sizes stay as dvdauthor wrote
// them: the same VOBUs are only reordered and the tables keep their places.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mediacheck.h"
#include "testsupport.h"

namespace QevTest {

struct AngleDisc {
    std::string videoTs;  // the rewritten disc's VIDEO_TS folder
    std::string original; // dvdauthor's VOB: angle 1's cells, then angle 2's, each whole
    struct Unit {
        std::uint32_t first, last; // sectors of the rewritten VOB
        int angle;                 // 1 or 2
        int block;                 // the chapter (angle block) it belongs to, from 0
        int group;                 // its place among its angle's units of the block, from 0
    };
    std::vector<Unit> units;            // in the order they lie in the VOB
    std::vector<std::uint32_t> navs[2]; // each angle's VOBU starts, in order
};

namespace angles {

inline std::uint32_t Be32(const std::vector<unsigned char>& b, std::size_t at)
{
    return (std::uint32_t(b.at(at)) << 24) | (std::uint32_t(b.at(at + 1)) << 16) | (std::uint32_t(b.at(at + 2)) << 8) |
           b.at(at + 3);
}
inline std::uint16_t Be16(const std::vector<unsigned char>& b, std::size_t at)
{
    return static_cast<std::uint16_t>((b.at(at) << 8) | b.at(at + 1));
}
inline void Put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void Put16(std::vector<unsigned char>& b, std::size_t at, std::uint16_t v)
{
    b.at(at) = static_cast<unsigned char>(v >> 8);
    b.at(at + 1) = static_cast<unsigned char>(v);
}

// A BCD playback time (hh mm ss ff, the rate in the frame byte's two high bits) in frames and
// back, at 25 fps.
inline int Bcd(unsigned char v)
{
    return (v >> 4) * 10 + (v & 0x0F);
}
inline unsigned char ToBcd(int v)
{
    return static_cast<unsigned char>(((v / 10) << 4) | (v % 10));
}
inline int Frames(const std::vector<unsigned char>& b, std::size_t at)
{
    return ((Bcd(b.at(at)) * 60 + Bcd(b.at(at + 1))) * 60 + Bcd(b.at(at + 2))) * 25 + Bcd(b.at(at + 3) & 0x3F);
}
inline void PutFrames(std::vector<unsigned char>& b, std::size_t at, int frames)
{
    const int seconds = frames / 25;
    b.at(at) = ToBcd(seconds / 3600);
    b.at(at + 1) = ToBcd(seconds / 60 % 60);
    b.at(at + 2) = ToBcd(seconds % 60);
    b.at(at + 3) = static_cast<unsigned char>(0x40 | ToBcd(frames % 25));
}

constexpr std::size_t kSector = 2048;
// A navigation pack as dvdauthor writes it: pack header (14), system header (24), PCI packet
// at 38 (data from 45), DSI packet at 1024 (data from 1031).
constexpr std::size_t kPciData = 45, kDsiData = 1031;

inline bool IsNavPack(const std::vector<unsigned char>& vob, std::size_t at)
{
    return at + kSector <= vob.size() && Be32(vob, at) == 0x1BA && Be32(vob, at + 38) == 0x1BF && vob[at + 44] == 0 &&
           Be32(vob, at + 1024) == 0x1BF && vob[at + 1030] == 1;
}

} // namespace angles

// Builds the disc in dir/DISC: two angles of `seconds` each (testsrc and testsrc2), chapters as
// dvdauthor's attribute gives them. Returns false when a tool failed or dvdauthor wrote a layout
// this does not know.
inline bool MakeAngleDisc(const std::string& dir, double seconds, const std::string& chapters, AngleDisc& disc)
{
    using namespace angles;
    const char* sources[2] = {"testsrc", "testsrc2"};
    std::string vobs;
    for (int a = 0; a < 2; ++a) {
        const std::string mpg = dir + "/angle" + std::to_string(a + 1) + ".mpg";
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + std::string(sources[a]) +
                                "=size=720x576:rate=25 -f lavfi -i sine=f=" + std::to_string(440 * (a + 1)) +
                                ":r=48000 -t " + std::to_string(seconds) +
                                " -map 0:v -map 1:a -target pal-dvd -c:a ac3 -ac 2 -b:a 128k -g 12 " + ShellQuote(mpg);
        if (RunCommand(cmd).exitCode != 0)
            return false;
        vobs += "<vob file=\"" + mpg + "\" chapters=\"" + chapters + "\"/>";
    }
    const std::string xml = "<dvdauthor dest=\"" + dir +
                            "/DISC\">\n <vmgm/>\n <titleset>\n  <titles>\n"
                            "   <audio lang=\"en\"/>\n   <pgc>" +
                            vobs + "</pgc>\n  </titles>\n </titleset>\n</dvdauthor>\n";
    WriteFileBytes(dir + "/angles.xml", xml.data(), xml.size());
    if (RunCommand("VIDEO_FORMAT=PAL dvdauthor -x " + ShellQuote(dir + "/angles.xml") + " >/dev/null 2>&1").exitCode !=
        0)
        return false;
    disc.videoTs = dir + "/DISC/VIDEO_TS";
    disc.original = dir + "/original.VOB";
    const std::string vobPath = disc.videoTs + "/VTS_01_1.VOB";
    std::vector<unsigned char> vob = ReadFileBytes(vobPath), ifo = ReadFileBytes(disc.videoTs + "/VTS_01_0.IFO"),
                               vmg = ReadFileBytes(disc.videoTs + "/VIDEO_TS.IFO");
    WriteFileBytes(disc.original, vob.data(), vob.size());

    // The title set's tables.
    const std::size_t ptt = Be32(ifo, 0xC8) * kSector, pgcit = Be32(ifo, 0xCC) * kSector,
                      tmapt = Be32(ifo, 0xD4) * kSector, cadt = Be32(ifo, 0xE0) * kSector,
                      admap = Be32(ifo, 0xE4) * kSector;
    if (Be16(ifo, pgcit) != 1 || !ptt || !tmapt || !cadt || admap <= cadt)
        return false;
    const std::size_t pgc = pgcit + Be32(ifo, pgcit + 8 + 4);
    const int cells = ifo.at(pgc + 3), perAngle = cells / 2;
    if (cells % 2 || cells == 0 || ifo.at(pgc + 2) != cells)
        return false;
    const std::size_t programMap = pgc + Be16(ifo, pgc + 0xE6), playback = pgc + Be16(ifo, pgc + 0xE8),
                      position = pgc + Be16(ifo, pgc + 0xEA);
    std::vector<std::uint32_t> starts;
    for (std::size_t at = admap + 4; at + 4 <= admap + Be32(ifo, admap) + 1; at += 4)
        starts.push_back(Be32(ifo, at));

    // Each old cell's VOBUs: [start, end] sectors.
    struct Vobu {
        std::uint32_t start, end;
    };
    std::vector<std::vector<Vobu>> cellVobus(cells);
    for (int c = 0; c < cells; ++c) {
        const std::size_t e = playback + 24 * c;
        const std::uint32_t first = Be32(ifo, e + 8), last = Be32(ifo, e + 20);
        for (std::size_t i = 0; i < starts.size(); ++i)
            if (starts[i] >= first && starts[i] <= last)
                cellVobus[c].push_back(
                    {starts[i], i + 1 < starts.size() && starts[i + 1] <= last ? starts[i + 1] - 1 : last});
        if (cellVobus[c].empty())
            return false;
    }

    // The new layout: per chapter, the two angles' VOBUs in alternating units of two VOBUs.
    std::vector<unsigned char> out(vob.size());
    std::map<std::uint32_t, std::uint32_t> moved; // old VOBU start -> new
    struct Placed {
        std::uint32_t start, end;
        int angle, unit; // unit: index into disc.units
        bool unitStart;
    };
    std::vector<Placed> placed;
    std::vector<std::vector<std::size_t>> blockUnits(perAngle); // indexes into disc.units
    std::uint32_t at = 0;
    for (int j = 0; j < perAngle; ++j) {
        const std::vector<Vobu>* v[2] = {&cellVobus[j], &cellVobus[perAngle + j]};
        const std::size_t k = std::max<std::size_t>(1, std::min(v[0]->size(), v[1]->size()) / 2);
        for (std::size_t g = 0; g < k; ++g)
            for (int a = 0; a < 2; ++a) {
                const std::size_t from = v[a]->size() * g / k, to = v[a]->size() * (g + 1) / k;
                const std::uint32_t unitFirst = at;
                for (std::size_t i = from; i < to; ++i) {
                    const Vobu& u = (*v[a])[i];
                    const std::size_t n = (u.end - u.start + 1) * kSector;
                    std::copy_n(vob.begin() + static_cast<std::ptrdiff_t>(u.start * kSector), n,
                                out.begin() + static_cast<std::ptrdiff_t>(at * kSector));
                    moved[u.start] = at;
                    placed.push_back(
                        {at, at + (u.end - u.start), a + 1, static_cast<int>(disc.units.size()), i == from});
                    disc.navs[a].push_back(at);
                    at += u.end - u.start + 1;
                }
                blockUnits[j].push_back(disc.units.size());
                disc.units.push_back({unitFirst, at - 1, a + 1, j, static_cast<int>(g)});
            }
    }
    if (static_cast<std::size_t>(at) * kSector != vob.size())
        return false;

    // Every navigation pack: its place, its unit, its angle's next unit and the angles' next units.
    auto nextUnit = [&](std::size_t unit, int angle) -> const AngleDisc::Unit* {
        const AngleDisc::Unit& from = disc.units[unit];
        for (const AngleDisc::Unit& u : disc.units)
            if (u.block == from.block && u.angle == angle && u.group == from.group + 1)
                return &u;
        return nullptr;
    };
    for (const Placed& p : placed) {
        const std::size_t nav = static_cast<std::size_t>(p.start) * kSector;
        if (!IsNavPack(out, nav))
            return false;
        const AngleDisc::Unit& unit = disc.units[p.unit];
        Put32(out, nav + kPciData, p.start);
        Put32(out, nav + kDsiData + 4, p.start);
        Put16(out, nav + kDsiData + 32, static_cast<std::uint16_t>(0x4000 | (p.unitStart ? 0x2000 : 0)));
        Put32(out, nav + kDsiData + 34, unit.last - p.start);
        const AngleDisc::Unit* next = nextUnit(p.unit, p.angle);
        Put32(out, nav + kDsiData + 38, next ? next->first - p.start : 0);
        Put16(out, nav + kDsiData + 42, static_cast<std::uint16_t>(next ? next->last - next->first + 1 : 0));
        for (int a = 0; a < 2; ++a) {
            const AngleDisc::Unit* dest = nextUnit(p.unit, a + 1);
            Put32(out, nav + kDsiData + 180 + 6 * a, dest ? dest->first - p.start : 0);
            Put16(out, nav + kDsiData + 184 + 6 * a,
                  static_cast<std::uint16_t>(dest ? dest->last - dest->first + 1 : 0));
        }
    }

    // The program chain: one program per angle block, the cells of each block angle 1 then 2.
    const std::vector<unsigned char> old = ifo;
    int frames = 0;
    for (int j = 0; j < perAngle; ++j) {
        ifo.at(programMap + j) = static_cast<unsigned char>(2 * j + 1);
        for (int a = 0; a < 2; ++a) {
            const int from = a * perAngle + j, to = 2 * j + a;
            std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(playback + 24 * from), 24,
                        ifo.begin() + static_cast<std::ptrdiff_t>(playback + 24 * to));
            std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(position + 4 * from), 4,
                        ifo.begin() + static_cast<std::ptrdiff_t>(position + 4 * to));
            const std::size_t e = playback + 24 * to;
            if (a == 0)
                frames += Frames(ifo, e + 4);
            ifo.at(e) =
                static_cast<unsigned char>((a == 0 ? 1 : 3) << 6 | 1 << 4 | 0x08 | 0x04 | (ifo.at(e) & 0x02) | 0x01);
            std::vector<const AngleDisc::Unit*> mine;
            for (std::size_t u : blockUnits[j])
                if (disc.units[u].angle == a + 1)
                    mine.push_back(&disc.units[u]);
            Put32(ifo, e + 8, mine.front()->first);
            Put32(ifo, e + 12, mine.front()->last);
            Put32(ifo, e + 16, moved.at(cellVobus[from].back().start));
            Put32(ifo, e + 20, mine.back()->last);
        }
    }
    ifo.at(pgc + 2) = static_cast<unsigned char>(perAngle);
    PutFrames(ifo, pgc + 4, frames);

    // The title's chapters: one per program.
    const std::size_t ttu = ptt + Be32(ifo, ptt + 8);
    for (int j = 0; j < perAngle; ++j) {
        Put16(ifo, ttu + 4 * j, 1);
        Put16(ifo, ttu + 4 * j + 2, static_cast<std::uint16_t>(j + 1));
    }
    Put32(ifo, ptt + 4, static_cast<std::uint32_t>(ttu - ptt + 4 * perAngle - 1));

    // The cell address table: every unit a piece of its cell, ordered by VOB, cell and sector.
    struct Piece {
        std::uint16_t vob;
        unsigned char cell;
        std::uint32_t first, last;
    };
    std::vector<Piece> pieces;
    for (const AngleDisc::Unit& u : disc.units) {
        const std::size_t pos = position + 4 * (2 * u.block + (u.angle - 1));
        pieces.push_back({Be16(ifo, pos), ifo.at(pos + 3), u.first, u.last});
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) {
        return x.vob != y.vob ? x.vob < y.vob : x.cell != y.cell ? x.cell < y.cell : x.first < y.first;
    });
    if (cadt + 8 + 12 * pieces.size() > admap)
        return false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t e = cadt + 8 + 12 * i;
        Put16(ifo, e, pieces[i].vob);
        ifo.at(e + 2) = pieces[i].cell;
        ifo.at(e + 3) = 0;
        Put32(ifo, e + 4, pieces[i].first);
        Put32(ifo, e + 8, pieces[i].last);
    }
    Put32(ifo, cadt + 4, static_cast<std::uint32_t>(8 + 12 * pieces.size() - 1));

    // The VOBU address map and the time map in the new order.
    std::vector<std::uint32_t> newStarts;
    for (const auto& m : moved)
        newStarts.push_back(m.second);
    std::sort(newStarts.begin(), newStarts.end());
    for (std::size_t i = 0; i < newStarts.size(); ++i)
        Put32(ifo, admap + 4 + 4 * i, newStarts[i]);
    for (int t = 0; t < Be16(ifo, tmapt); ++t) {
        const std::size_t map = tmapt + Be32(ifo, tmapt + 8 + 4 * t);
        for (int i = 0; i < Be16(ifo, map + 2); ++i) {
            const std::size_t e = map + 4 + 4 * i;
            const std::uint32_t v = Be32(ifo, e);
            const auto it = moved.find(v & 0x7FFFFFFF);
            if (it != moved.end())
                Put32(ifo, e, (v & 0x80000000u) | it->second);
        }
    }

    // The disc's title table: two angles, one chapter per block.
    const std::size_t tt = Be32(vmg, 0xC4) * kSector;
    if (Be16(vmg, tt) != 1)
        return false;
    vmg.at(tt + 8 + 1) = 2;
    Put16(vmg, tt + 8 + 2, static_cast<std::uint16_t>(perAngle));

    WriteFileBytes(vobPath, out.data(), out.size());
    for (const char* name : {"/VTS_01_0.IFO", "/VTS_01_0.BUP"})
        WriteFileBytes(disc.videoTs + name, ifo.data(), ifo.size());
    for (const char* name : {"/VIDEO_TS.IFO", "/VIDEO_TS.BUP"})
        WriteFileBytes(disc.videoTs + name, vmg.data(), vmg.size());
    return true;
}

} // namespace QevTest
