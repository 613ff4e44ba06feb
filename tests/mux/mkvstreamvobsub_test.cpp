// The subpicture track: units gathered from the samples their PES packets became, one block per
// whole unit at its sample's stamp with the display stop as BlockDuration, damaged and cut
// units left out, and the .idx header as CodecPrivate. Units are built here byte by byte.
#include "mux/mkvcontext.h"
#include "mux/mkvstreamvobsub.h"
#include "mux/mkvstreamvpx.h"

#include "muxtestutil.h"

#include <memory>

using namespace MuxTest;
using namespace Plaitor;
using Bytes = std::vector<BYTE>;

namespace {

constexpr REFERENCE_TIME kMs = 10000;

void Put16(Bytes& b, std::size_t at, std::size_t v)
{
    b[at] = BYTE(v >> 8);
    b[at + 1] = BYTE(v);
}

// A subpicture unit: `pixels` bytes of `tag`, then a control sequence that starts the display
// (with colours, contrast, area and field offsets) and, when stopDelay >= 0, a second one that
// stops it after stopDelay units of 1024/90000 s.
Bytes Unit(std::size_t pixels, BYTE tag, int stopDelay)
{
    Bytes u(4 + pixels, tag);
    const std::size_t first = u.size();
    u.insert(u.end(), {0x00, 0x00, 0x00, 0x00, // delay 0, next: patched below
                       0x01, 0x03, 0x01, 0x23, 0x04, 0xFF, 0xF0, 0x05, 0x00, 0x00, 0x00, 0x2C, 0xF0, 0x3F,
                       0x06, 0x00, 0x04, 0x00, 0x05, 0xFF});
    std::size_t last = first;
    if (stopDelay >= 0) {
        last = u.size();
        u.insert(u.end(), {BYTE(stopDelay >> 8), BYTE(stopDelay), 0x00, 0x00, 0x02, 0xFF});
        Put16(u, last + 2, last);
    }
    Put16(u, first + 2, last);
    Put16(u, 0, u.size());
    Put16(u, 2, first);
    return u;
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to)
{
    return Bytes(b.begin() + from, b.begin() + std::min(to, b.size()));
}

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

struct SubMux {
    MemStream out;
    MkvContext ctx;
    AM_MEDIA_TYPE mt{};
    std::unique_ptr<MkvStreamVobSub> sub;

    SubMux()
    {
        mt.majortype = MEDIATYPE_DVD_ENCRYPTED_PACK;
        mt.subtype = MEDIASUBTYPE_DVD_SUBPICTURE;
        sub = std::make_unique<MkvStreamVobSub>(ctx, mt);
    }
    void Open()
    {
        ctx.SetAudio(sub.get());
        ctx.Open(&out);
    }
    void Send(const Bytes& b, std::optional<REFERENCE_TIME> t = std::nullopt)
    {
        FakeSample sample(b, t);
        EXPECT_EQ(sub->Receive(&sample), S_OK);
        EXPECT_EQ(sample.refs, 1u) << "a sample must not be kept";
    }
    FileInfo Finish()
    {
        sub->EndOfStream();
        EXPECT_FALSE(ctx.IsOpen());
        ctx.SetAudio(nullptr);
        FileInfo fi = ReadFile(out.data);
        CheckCuesAndClusters(fi);
        return fi;
    }
};

std::vector<Block> Blocks(const FileInfo& fi)
{
    std::vector<Block> out;
    for (const ClusterInfo& c : fi.clusters)
        for (const Block& b : c.blocks)
            out.push_back(b);
    return out;
}

} // namespace

TEST(MkvStreamVobSub, UnitLayoutChecks)
{
    struct Case {
        const char* what;
        Bytes unit;
        bool ok;
        bool hasStop;
        ULONG stopDelay;
    };
    const Bytes good = Unit(20, 0x11, 100);
    Bytes sizeTooBig = good;
    Put16(sizeTooBig, 0, good.size() + 1);
    Bytes tableOutside = good;
    Put16(tableOutside, 2, good.size() - 2);
    Bytes tableInSizeField = good;
    Put16(tableInSizeField, 2, 2);
    Bytes noEnd = good;
    noEnd.back() = 0x02; // the last sequence's end command is gone
    Bytes unknownCommand = good;
    unknownCommand[good.size() - 2] = 0x09;
    Bytes chgColcon = Unit(8, 0x22, 7);
    {
        // A colour and contrast change (command 0x07) with its own size field in the first
        // sequence, just before its end command.
        const std::size_t first = (std::size_t(chgColcon[2]) << 8) | chgColcon[3];
        const std::size_t endAt = first + 4 + 19;
        ASSERT_EQ(chgColcon[endAt], 0xFF);
        chgColcon.insert(chgColcon.begin() + static_cast<long>(endAt), {0x07, 0x00, 0x06, 0xAA, 0xBB, 0xCC, 0xDD});
        const std::size_t second = first + 4 + 20 + 7;
        Put16(chgColcon, first + 2, second);
        Put16(chgColcon, second + 2, second);
        Put16(chgColcon, 0, chgColcon.size());
    }
    Bytes colconCut = chgColcon;
    {
        const std::size_t first = (std::size_t(colconCut[2]) << 8) | colconCut[3];
        Put16(colconCut, first + 4 + 19 + 1, 0x400); // its size runs past the unit
    }
    const Case cases[] = {
        {"with a stop", good, true, true, 100},
        {"without a stop", Unit(3, 0x11, -1), true, false, 0},
        {"stop after 0x07", chgColcon, true, true, 7},
        {"size field larger than the unit", sizeTooBig, false, false, 0},
        {"control table past the end", tableOutside, false, false, 0},
        {"control table inside the header", tableInSizeField, false, false, 0},
        {"no end command", noEnd, false, false, 0},
        {"unknown command", unknownCommand, false, false, 0},
        {"0x07 larger than the unit", colconCut, false, false, 0},
        {"three bytes", Bytes{0x00, 0x03, 0x00}, false, false, 0},
    };
    for (const Case& c : cases) {
        VobSubUnitInfo info;
        EXPECT_EQ(ParseVobSubUnit(c.unit.data(), c.unit.size(), &info), c.ok) << c.what;
        EXPECT_EQ(info.hasStop, c.hasStop) << c.what;
        EXPECT_EQ(info.stopDelay, c.stopDelay) << c.what;
    }
}

TEST(MkvStreamVobSub, TrackEntryIsTheIdxHeaderOfTheVideosSizeAndTheDiscsColours)
{
    SubMux m;
    // A 720 x 480 picture (VIDEOINFOHEADER of a VP8 connection; the MPEG-2 one is found the same
    // way at its own offset).
    const VideoInfoType vt(720, 480);
    MkvStreamVideoVPx video(m.ctx, vt.mt);
    m.ctx.SetVideo(&video);
    DWORD palette[16];
    for (int i = 0; i < 16; ++i)
        palette[i] = 0x010203u * DWORD(i) | (i == 15 ? 0xFF000000u : 0);
    m.ctx.SetPalette(palette);
    m.Open();
    video.EndOfStream();
    FileInfo fi = m.Finish();
    m.ctx.SetVideo(nullptr);
    const Bytes& d = m.out.data;
    const Element& te = fi.segment.children[2].children.at(1);
    EXPECT_EQ(UInt(d, *te.Find(MkvId::TrackType)), 17u);
    const Element* id = te.Find(MkvId::CodecID);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(d.begin() + id->dataPos, d.begin() + id->dataPos + id->size), "S_VOBSUB");
    EXPECT_EQ(te.Find(MkvId::Audio), nullptr);
    const Element* cp = te.Find(MkvId::CodecPrivate);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(std::string(d.begin() + cp->dataPos, d.begin() + cp->dataPos + cp->size),
              "# VobSub index file, v7 (do not modify this line!)\n"
              "size: 720x480\n"
              "palette: 000000, 010203, 020406, 030609, 04080c, 050a0f, 060c12, 070e15, 081018, 09121b, "
              "0a141e, 0b1621, 0c1824, 0d1a27, 0e1c2a, 0f1e2d\n");
}

TEST(MkvStreamVobSub, WithoutTheDiscsColoursThePaletteIsAGreyRamp)
{
    SubMux m;
    const std::string h = m.sub->IdxHeader();
    EXPECT_NE(h.find("size: 720x576\n"), std::string::npos) << h;
    EXPECT_NE(h.find("palette: 000000, 111111, 222222, 333333, 444444, 555555, 666666, 777777, 888888, 999999, "
                     "aaaaaa, bbbbbb, cccccc, dddddd, eeeeee, ffffff\n"),
              std::string::npos)
        << h;
}

TEST(MkvStreamVobSub, UnitsAcrossPacketsBecomeOneBlockEach)
{
    SubMux m;
    m.Open();
    const Bytes a = Unit(5000, 0xA1, 225); // 225 * 1024 / 90 = 2560 ms
    const Bytes b = Unit(30, 0xB2, -1);
    const Bytes c = Unit(3000, 0xC3, 1);   // 11.4 ms, rounded to 11
    // a over three packets, its size field split between the first two; b alone in one packet
    // with padding after it; c in two packets, the second holding padding after its end.
    m.Send(Slice(a, 0, 1), 1000 * kMs);
    m.Send(Slice(a, 1, 2048));
    m.Send(Slice(a, 2048, a.size()));
    m.Send(Cat(b, Bytes(12, 0xFF)), 4000 * kMs);
    m.Send(Slice(c, 0, 2000), 6500 * kMs + 7);
    m.Send(Cat(Slice(c, 2000, c.size()), Bytes(3, 0x00)));
    FileInfo fi = m.Finish();
    const std::vector<Block> blocks = Blocks(fi);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].time, 1000);
    EXPECT_EQ(blocks[0].payload, a);
    EXPECT_EQ(blocks[0].duration, 2560);
    EXPECT_EQ(blocks[1].time, 4000);
    EXPECT_EQ(blocks[1].payload, b);
    EXPECT_EQ(blocks[1].duration, -1);
    EXPECT_EQ(blocks[2].time, 6500);
    EXPECT_EQ(blocks[2].payload, c);
    EXPECT_EQ(blocks[2].duration, 11);
    EXPECT_EQ(m.sub->GetDroppedUnits(), 0u);
}

TEST(MkvStreamVobSub, TwoUnitsInOnePacketTakeTheStampInOrder)
{
    // The packet's stamp is the unit's that starts in it: the tail of the first unit, then the
    // whole second one.
    SubMux m;
    m.Open();
    const Bytes a = Unit(100, 0x01, 10), b = Unit(40, 0x02, 20);
    m.Send(Slice(a, 0, 60), 500 * kMs);
    m.Send(Cat(Slice(a, 60, a.size()), b), 900 * kMs);
    FileInfo fi = m.Finish();
    const std::vector<Block> blocks = Blocks(fi);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].time, 500);
    EXPECT_EQ(blocks[1].time, 900);
    EXPECT_EQ(blocks[1].payload, b);
}

TEST(MkvStreamVobSub, DamagedAndCutUnitsAreLeftOut)
{
    SubMux m;
    m.Open();
    const Bytes good1 = Unit(50, 0x01, 90), good2 = Unit(2500, 0x02, 90), good3 = Unit(60, 0x03, 90);
    Bytes damaged = Unit(50, 0x04, 90);
    damaged.back() = 0x09; // its stop sequence has no end
    const Bytes cut = Unit(4000, 0x05, 90);
    m.Send(good1, 100 * kMs);
    m.Send(damaged, 200 * kMs);
    m.Send(Bytes{0x00, 0x02, 0x00, 0x00}, 300 * kMs); // a size no unit has
    // A unit whose later packets were lost: the next stamped packet starts a new unit.
    m.Send(Slice(cut, 0, 2000), 400 * kMs);
    m.Send(Slice(good2, 0, 2000), 500 * kMs);
    m.Send(Slice(good2, 2000, good2.size()));
    m.Send(good3); // no stamp of its own: cannot be placed
    m.Send(Slice(cut, 0, 3000), 700 * kMs); // the stream ends inside this one
    FileInfo fi = m.Finish();
    const std::vector<Block> blocks = Blocks(fi);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].payload, good1);
    EXPECT_EQ(blocks[0].time, 100);
    EXPECT_EQ(blocks[1].payload, good2);
    EXPECT_EQ(blocks[1].time, 500);
    EXPECT_EQ(m.sub->GetDroppedUnits(), 5u);
    // One note for the burst, said of subpictures.
    const auto& notes = m.ctx.GetNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, MkvContext::Note::Lost);
    EXPECT_TRUE(notes[0].subpicture);
    EXPECT_EQ(notes[0].count, 5);
    EXPECT_EQ(notes[0].at_ms, 200);
}

TEST(MkvStreamVobSub, AFormatOtherThanSubpicturesIsRefused)
{
    MkvContext ctx;
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_DVD_SUBPICTURE;
    EXPECT_EQ(MkvStreamVobSub::CheckMediaType(mt), VFW_E_TYPE_NOT_ACCEPTED);
    MemStream out;
    MkvStreamVobSub s(ctx, mt);
    ctx.SetAudio(&s);
    ctx.Open(&out);
    FakeSample sample(Unit(4, 0, 1), 0);
    EXPECT_EQ(s.Receive(&sample), VFW_E_TYPE_NOT_ACCEPTED);
    s.EndOfStream();
    ctx.SetAudio(nullptr);
}
