#include "mux/mkvstreamvobsub.h"

#include "common/qevassert.h"
#include "matroska/mkvids.h"
#include "mux/mkvcontext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Plaitor {

namespace {

constexpr REFERENCE_TIME kNoTime = 0x7FFFFFFFFFFFFFFF;

std::int64_t Ms(REFERENCE_TIME t)
{
    return t <= 0 ? 0 : std::min<std::int64_t>(t / 10000, 0x7FFFFFFF);
}

std::size_t Word(const BYTE* p)
{
    return (std::size_t(p[0]) << 8) | p[1];
}

// Bytes after the command byte of each display control command; -1 for the colour and contrast
// change, whose own size field follows it; 0 for the commands without parameters.
int CommandLength(BYTE c)
{
    switch (c) {
    case 0x00: // forced start of display
    case 0x01: // start of display
    case 0x02: // stop of display
        return 0;
    case 0x03: // colour indices
    case 0x04: // contrast
        return 2;
    case 0x05: // display area
        return 6;
    case 0x06: // offsets of the two fields' pixel data
        return 4;
    case 0x07: // colour and contrast changes inside the area
        return -1;
    default:
        return -2;
    }
}

// Bytes after the size field's two where a leftover in a packet may start a unit: a plausible
// size and a control table inside it. Anything else after a unit is padding.
bool LooksLikeUnit(const BYTE* p, std::size_t n)
{
    if (n < 4)
        return false;
    const std::size_t size = Word(p), ctrl = Word(p + 2);
    return size >= 4 && ctrl >= 4 && ctrl + 4 <= size;
}

// The picture size of a video connection's bitmap header; unchanged when there is none.
void PictureSize(const AM_MEDIA_TYPE& mt, LONG* pWidth, LONG* pHeight)
{
    std::size_t at = 0;
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= 88)
        at = 48;
    else if ((mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) && mt.cbFormat >= 112)
        at = 72;
    if (!at || !mt.pbFormat)
        return;
    BITMAPINFOHEADER bmi;
    std::memcpy(&bmi, mt.pbFormat + at, sizeof bmi);
    const LONG h = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
    if (bmi.biWidth > 0 && h > 0 && bmi.biWidth <= 0xFFFF && h <= 0xFFFF) {
        *pWidth = bmi.biWidth;
        *pHeight = h;
    }
}

bool WalkUnit(const BYTE* p, std::size_t n, VobSubUnitInfo* info)
{
    if (!p || n < 4 || Word(p) != n)
        return false;
    std::size_t off = Word(p + 2);
    if (off < 4)
        return false;
    // Each sequence takes at least 5 bytes, so a chain longer than that is a loop.
    for (std::size_t guard = n / 5 + 1; guard > 0; --guard) {
        if (off + 4 > n)
            return false;
        const ULONG delay = static_cast<ULONG>(Word(p + off));
        const std::size_t next = Word(p + off + 2);
        std::size_t i = off + 4;
        for (;;) {
            if (i >= n)
                return false; // no end command inside the unit
            const BYTE c = p[i];
            if (c == 0xFF)
                break;
            int len = CommandLength(c);
            if (len == -2)
                return false;
            if (len == -1) {
                if (i + 3 > n)
                    return false;
                len = static_cast<int>(Word(p + i + 1)); // counts its own two bytes
                if (len < 2)
                    return false;
            }
            if (i + 1 + static_cast<std::size_t>(len) > n)
                return false;
            if (c == 0x02 && !info->hasStop) {
                info->hasStop = true;
                info->stopDelay = delay;
            }
            i += 1 + static_cast<std::size_t>(len);
        }
        // The last sequence points at itself; a chain never runs backwards.
        if (next <= off)
            return true;
        off = next;
    }
    return false;
}

} // namespace

bool ParseVobSubUnit(const BYTE* p, std::size_t n, VobSubUnitInfo* info)
{
    *info = {};
    if (WalkUnit(p, n, info))
        return true;
    *info = {};
    return false;
}

// ---------------------------------------------------------------------------------------------
// Frames

MkvStreamVobSub::VobSubFrame::VobSubFrame(MkvStream& stream, std::vector<BYTE> unit, ULONG timecode_ms,
                                          bool hasDuration, ULONG duration_ms)
    : AudioFrame(stream), m_unit(std::move(unit)), m_timecode_ms(timecode_ms), m_hasDuration(hasDuration),
      m_duration_ms(duration_ms)
{
}

void MkvStreamVobSub::VobSubFrame::Write(EbmlIO::File& file, ULONG cluster_timecode_ms)
{
    if (!m_hasDuration) {
        WriteBlock(file, cluster_timecode_ms, MkvId::Block, 0x00, 0);
        return;
    }
    // The duration in as few bytes as it needs.
    int bytes = 1;
    while (bytes < 4 && (m_duration_ms >> (8 * bytes)) != 0)
        ++bytes;
    WriteBlock(file, cluster_timecode_ms, MkvId::Block, 0x00, static_cast<ULONG>(2 + bytes));
    BYTE d[6] = {BYTE(MkvId::BlockDuration), BYTE(0x80 | bytes)};
    for (int k = 0; k < bytes; ++k)
        d[2 + k] = BYTE(m_duration_ms >> (8 * (bytes - 1 - k)));
    file.Write(d, static_cast<std::size_t>(2 + bytes));
}

// ---------------------------------------------------------------------------------------------
// Stream

MkvStreamVobSub::MkvStreamVobSub(MkvContext& context, const AM_MEDIA_TYPE& mt)
    : MkvStreamAudio(context, CheckMediaType(mt))
{
}

HRESULT MkvStreamVobSub::CheckMediaType(const AM_MEDIA_TYPE& mt)
{
    return mt.majortype == MEDIATYPE_DVD_ENCRYPTED_PACK && mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

std::string MkvStreamVobSub::IdxHeader() const
{
    LONG width = 720, height = 576;
    if (const MkvStreamVideo* v = m_context.GetVideo())
        PictureSize(v->GetMediaType(), &width, &height);
    const DWORD* palette = m_context.GetPalette();
    std::string s = "# VobSub index file, v7 (do not modify this line!)\n";
    char line[64];
    std::snprintf(line, sizeof line, "size: %ldx%ld\n", static_cast<long>(width), static_cast<long>(height));
    s += line;
    s += "palette: ";
    for (int i = 0; i < 16; ++i) {
        const DWORD grey = static_cast<DWORD>(i * 0x11);
        const DWORD rgb = palette ? palette[i] & 0x00FFFFFF : grey << 16 | grey << 8 | grey;
        std::snprintf(line, sizeof line, i ? ", %06lx" : "%06lx", static_cast<unsigned long>(rgb));
        s += line;
    }
    s += "\n";
    return s;
}

std::size_t MkvStreamVobSub::Missing() const
{
    return m_size ? m_size - m_unit.size() : 4 - std::min<std::size_t>(m_unit.size(), 4);
}

HRESULT MkvStreamVobSub::OnReceive(IMediaSample* pSample, const BYTE* p, LONG len)
{
    if (len <= 0)
        return S_OK;
    const std::size_t n = static_cast<std::size_t>(len);
    REFERENCE_TIME st = 0, et = 0;
    const HRESULT hrTime = pSample->GetTime(&st, &et);
    const bool timed = SUCCEEDED(hrTime) && st != kNoTime;
    m_stamps.OnSample(m_fed, len, pSample);

    // A packet's stamp belongs to the first unit that starts in it. A stamped packet in which the
    // unit in hand cannot end starts no unit of its own unless that unit was cut short: packets
    // of it were lost, and a new unit starts here. (A stamp equal to the unit's own is a repeat.)
    if (!m_unit.empty() && timed && !(m_unitTimed && st == m_unitTime) && Missing() >= n)
        DropUnit();

    std::size_t pos = 0;
    while (pos < n) {
        if (m_unit.empty()) {
            // After a unit ends inside a packet, what follows is padding unless it plainly
            // starts another unit.
            if (pos > 0 && !LooksLikeUnit(p + pos, n - pos))
                break;
            REFERENCE_TIME t = 0;
            m_unitTimed = m_stamps.Take(m_fed + static_cast<std::int64_t>(pos), &t);
            m_unitTime = t;
        }
        const std::size_t need = m_size ? m_size - m_unit.size() : 2 - m_unit.size();
        const std::size_t take = std::min(need, n - pos);
        m_unit.insert(m_unit.end(), p + pos, p + pos + take);
        pos += take;
        if (!m_size && m_unit.size() == 2) {
            m_size = Word(m_unit.data());
            if (m_size < 4) {
                // No unit is that small: damaged; the next packet may start a good one.
                DropUnit();
                break;
            }
        }
        if (m_size && m_unit.size() == m_size)
            EndUnit();
    }
    m_fed += len;
    return S_OK;
}

void MkvStreamVobSub::EndUnit()
{
    VobSubUnitInfo info;
    if (!m_unitTimed || !ParseVobSubUnit(m_unit.data(), m_unit.size(), &info)) {
        DropUnit();
        return;
    }
    const ULONG t = static_cast<ULONG>(Ms(m_unitTime));
    m_lastTime = m_unitTime;
    VobSubFrame* f = new VobSubFrame(*this, std::move(m_unit), t, info.hasStop, DelayToMs(info.stopDelay));
    m_unit.clear();
    m_size = 0;
    m_unitTimed = false;
    m_context.WriteAudio(this, f);
}

void MkvStreamVobSub::DropUnit()
{
    ++m_dropped;
    m_context.NoteLost(this, 1, Ms(m_unitTimed ? m_unitTime : m_lastTime));
    m_unit.clear();
    m_size = 0;
    m_unitTimed = false;
}

void MkvStreamVobSub::OnDrain()
{
    // A unit the stream ends inside is not whole.
    if (!m_unit.empty())
        DropUnit();
}

void MkvStreamVobSub::WriteTrackType()
{
    EbmlIO::File& f = GetFile();
    f.WriteID1(MkvId::TrackType);
    f.WriteSize1(1);
    f.Write1(17);
}

void MkvStreamVobSub::WriteName()
{
    GetFile().WriteID2(MkvId::Name);
    GetFile().WriteUTF8(L"DVD subpicture stream");
}

void MkvStreamVobSub::WriteCodecID()
{
    GetFile().WriteID1(MkvId::CodecID);
    GetFile().WriteString("S_VOBSUB");
}

void MkvStreamVobSub::WriteCodecPrivate()
{
    const std::string text = IdxHeader();
    EbmlIO::File& f = GetFile();
    f.WriteID2(MkvId::CodecPrivate);
    f.WriteSize4(static_cast<std::uint32_t>(text.size()));
    f.Write(text.data(), text.size());
}

void MkvStreamVobSub::WriteCodecName()
{
    GetFile().WriteID3(MkvId::CodecName);
    GetFile().WriteUTF8(L"VobSub");
}

} // namespace Plaitor
