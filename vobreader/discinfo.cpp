// Spindra::Filter's IQevDiscInfo: answers from the information files read at Load, and the
// title selection that makes the pin serve one title's cells.
#include <algorithm>
#include <cwchar>

#include "common/qevassert.h"
#include "vobreader/filter.h"

namespace Spindra {

namespace {

// Text that does not fit is cut, and the result is terminated either way: ten characters into a
// field of eight keep the first seven and a zero. N comes from the array itself, so it cannot
// differ from the field's real size.
template <std::size_t N> void CopyText(WCHAR (&dst)[N], const std::wstring& src)
{
    const std::size_t n = std::min(src.size(), N - 1);
    std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n), dst);
    dst[n] = 0;
}

void FillStream(const IfoStream& s, QevDiscStream* p)
{
    *p = QevDiscStream{};
    p->kind = s.audio ? QEV_DISC_AUDIO : QEV_DISC_SUBPICTURE;
    p->number = static_cast<ULONG>(s.number);
    // The key is also what FindStream compares, so an id from GetStream can be passed back to it.
    p->streamId = s.key;
    CopyText(p->language, s.language);
    CopyText(p->code, s.code);
    CopyText(p->format, s.format);
    p->channels = static_cast<ULONG>(s.channels);
    p->sampleRate = static_cast<ULONG>(s.sampleRate);
    CopyText(p->name, s.name);
}

// The start of an IQevDiscInfo call that fills *out: E_POINTER without it, else the filter's
// lock seized (or why not).
HRESULT SeizeFor(Filter::Lock& lock, Filter* filter, const void* out)
{
    // The pointer is checked first, so a call without an output fails at once and does not wait
    // for the lock.
    return out ? lock.Seize(filter) : E_POINTER;
}

} // namespace

// Without a selection this is the first title of the loaded set that has cells, or null if there
// is none. The result points into the filter's own data, so callers hold the lock while they use
// it.
const IfoTitle* Filter::ServedTitle() const
{
    if (m_selected)
        return m_selected;
    for (const IfoTitle& t : m_ifo.Titles())
        if (t.titleSet == m_titleSet && !t.cells.empty())
            return &t;
    return nullptr;
}

// Tells apart no file loaded (E_UNEXPECTED) and a file whose disc information cannot be used
// (VFW_E_NOT_FOUND).
HRESULT Filter::GetIfoState()
{
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    if (!m_files.Loaded())
        return E_UNEXPECTED;
    return m_ifo.Usable() ? S_OK : VFW_E_NOT_FOUND;
}

HRESULT Filter::GetTitleCount(ULONG* pCount)
{
    Lock lock;
    HRESULT hr = SeizeFor(lock, this, pCount);
    if (FAILED(hr))
        return hr;
    *pCount = static_cast<ULONG>(m_ifo.Titles().size());
    return S_OK;
}

// The index is a position in the title list. SelectTitle takes the title's number instead, which
// is returned here.
HRESULT Filter::GetTitle(ULONG index, QevDiscTitle* pTitle)
{
    Lock lock;
    HRESULT hr = SeizeFor(lock, this, pTitle);
    if (FAILED(hr))
        return hr;
    const IfoTitle* title = m_ifo.TitleAt(index);
    if (!title)
        return E_INVALIDARG;
    const IfoTitle& t = *title;
    *pTitle = QevDiscTitle{};
    pTitle->number = static_cast<ULONG>(t.number);
    pTitle->titleSet = static_cast<ULONG>(t.titleSet);
    pTitle->duration = t.duration;
    pTitle->chapters = static_cast<ULONG>(t.chapters.size());
    pTitle->angles = static_cast<ULONG>(t.angles);
    // Counts up from the zeros set when the structure was cleared.
    for (const IfoStream& s : t.streams)
        ++(s.audio ? pTitle->audioStreams : pTitle->subpictureStreams);
    return S_OK;
}

// The stream argument counts within its kind only: with audio, subpicture, audio in the list,
// audio stream 1 is the third entry.
HRESULT Filter::GetStream(ULONG index, ULONG kind, ULONG stream, QevDiscStream* pStream)
{
    Lock lock;
    HRESULT hr = SeizeFor(lock, this, pStream);
    if (FAILED(hr))
        return hr;
    const IfoTitle* title = m_ifo.TitleAt(index);
    // Higher kinds are refused here because the loop treats everything that is not audio as
    // subpicture.
    if (!title || kind > QEV_DISC_SUBPICTURE)
        return E_INVALIDARG;
    ULONG n = 0;
    for (const IfoStream& s : title->streams) {
        if (s.audio != (kind == QEV_DISC_AUDIO))
            continue;
        if (n++ == stream) {
            FillStream(s, pStream);
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

// Both arrays need room for 16 entries; pYCrCb may be null. Having no served title is
// VFW_E_NOT_FOUND, while a bad index is the caller's error, E_INVALIDARG.
HRESULT Filter::GetPalette(ULONG index, DWORD* pRgb, DWORD* pYCrCb)
{
    Lock lock;
    HRESULT hr = SeizeFor(lock, this, pRgb);
    if (FAILED(hr))
        return hr;
    const IfoTitle* title = index == QEV_DISC_SERVED ? ServedTitle() : m_ifo.TitleAt(index);
    if (!title)
        return index == QEV_DISC_SERVED ? VFW_E_NOT_FOUND : E_INVALIDARG;
    const IfoTitle& t = *title;
    for (int i = 0; i < 16; ++i) {
        pRgb[i] = IfoInfo::YCrCbToRgb(t.palette[i]);
        // Drops the top byte: 0x12345678 becomes 0x00345678.
        if (pYCrCb)
            pYCrCb[i] = t.palette[i] & 0x00FFFFFF;
    }
    return S_OK;
}

// Called with the lock held. The set number is written with at least two digits, so set 3 gives
// "03" between prefix and suffix.
HRESULT Filter::LoadTitleSet(int titleSet)
{
    wchar_t digits[8];
    std::swprintf(digits, 8, L"%02d", titleSet);
    const std::wstring path = m_setPrefix + digits + m_setSuffix;
    // Where the file name starts in the path: a prefix of 20 characters puts it at 16.
    const std::size_t filePart = m_setPrefix.size() - 4; // the prefix ends in "VTS_"
    m_files.Unload();
    HRESULT hr = m_files.Load(path, filePart);
    if (FAILED(hr)) {
        // Back to the set that was given, which loaded before.
        wchar_t own[8];
        std::swprintf(own, 8, L"%02d", m_titleSet);
        m_files.Load(m_setPrefix + own + m_setSuffix, filePart);
        return hr;
    }
    // Set only after the load worked, because the way back above builds its path from the old
    // number.
    m_titleSet = titleSet;
    return S_OK;
}

HRESULT Filter::SelectTitle(ULONG number)
{
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    if (!m_files.Loaded())
        return E_UNEXPECTED;
    // A selection changes the bytes and the length that the pin serves, so it is refused while a
    // peer is connected.
    if (m_outpin.IsConnected())
        return VFW_E_WRONG_STATE;
    const IfoTitle* title = nullptr;
    for (const IfoTitle& t : m_ifo.Titles())
        if (static_cast<ULONG>(t.number) == number)
            title = &t;
    if (!title)
        return E_INVALIDARG;
    if (title->cells.empty())
        return VFW_E_NOT_FOUND;
    if (title->titleSet != m_titleSet) {
        // The parts of the title's own set, found beside the given one.
        hr = LoadTitleSet(title->titleSet);
        if (FAILED(hr))
            return hr;
    }
    std::vector<VobFileSet::Range> ranges;
    // For each cell, the index of its first range. A plain cell, one with three interleaved units
    // and another plain one give 0, 1, 4. GetChapters uses this to get from a cell to its place in
    // the stream.
    std::vector<std::size_t> firstStretch;
    // A short read counts as a failure. The sector number is widened before it is multiplied, so
    // high sectors do not overflow 32 bits.
    auto readSector = [this](std::uint32_t n, std::uint8_t* sector) {
        return m_files.ReadRaw(static_cast<LONGLONG>(n) * kSectorSize, kSectorSize, sector) == kSectorSize;
    };
    for (const IfoRange& r : title->cells) {
        firstStretch.push_back(ranges.size());
        if (r.isInterleaved) {
            // Only the cell's own interleaved units; the others between them belong to other
            // angles.
            std::vector<SectorSpan> units;
            std::wstring why;
            if (WalkInterleavedCell(r.interleaved, readSector, units, why)) {
                // The last sector of a unit is inclusive and the end of a range is not: sectors 10
                // to 12 become the bytes from 10 to 13 times kSectorSize.
                for (const SectorSpan& u : units)
                    ranges.push_back({static_cast<LONGLONG>(u.first) * kSectorSize,
                                      (static_cast<LONGLONG>(u.last) + 1) * kSectorSize});
                continue;
            }
            // After the note the code goes on to add the whole cell as one range, so the cell is
            // not lost.
            m_files.AddNote(L"Title " + std::to_wstring(title->number) + L": the interleaved cell at sectors " +
                            std::to_wstring(r.interleaved.span.first) + L" to " + std::to_wstring(r.interleaved.span.last) +
                            L" cannot be followed (" + why +
                            L"); the cell is converted whole, with the pictures of every angle in it.");
        }
        ranges.push_back({r.begin, r.end});
    }
    if (!m_files.Select(ranges, &m_selectedStarts))
        return VFW_E_NOT_FOUND;
    // The selection is recorded only once Select has accepted the ranges.
    m_cellFirstStretch = std::move(firstStretch);
    m_selected = title;
    return S_OK;
}

// pCount gets the full number even if max is smaller: with 8 chapters and a max of 5, five are
// copied and the count is 8. A null pPositions asks for the count alone.
HRESULT Filter::GetChapters(ULONG max, LONGLONG* pPositions, ULONG* pCount)
{
    Lock lock;
    HRESULT hr = SeizeFor(lock, this, pCount);
    if (FAILED(hr))
        return hr;
    std::vector<LONGLONG> positions;
    // With a selection the positions are those in the selected stream. Otherwise they are cell
    // starts in the loaded parts, taken from every title of the set.
    if (m_selected) {
        for (std::size_t c : m_selected->chapters) {
            QEV_ASSERT(c < m_cellFirstStretch.size());
            // A chapter whose first cell lies outside the parts starts at its next cell that does.
            for (std::size_t k = m_cellFirstStretch[c]; k < m_selectedStarts.size(); ++k)
                if (m_selectedStarts[k] >= 0) {
                    positions.push_back(m_selectedStarts[k]);
                    break;
                }
        }
    } else {
        for (const IfoTitle& t : m_ifo.Titles())
            if (t.titleSet == m_titleSet)
                for (std::size_t c : t.chapters)
                    if (t.cells[c].begin < m_files.Length())
                        positions.push_back(t.cells[c].begin);
    }
    // Chapters can share a position, as when two titles use the same cell or skipped cells lead to
    // the same next one. Sorting first is needed because unique removes only neighbouring
    // duplicates.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    *pCount = static_cast<ULONG>(positions.size());
    if (pPositions)
        std::copy_n(positions.begin(), std::min<std::size_t>(max, positions.size()), pPositions);
    return S_OK;
}

// Searches the served title only, so the answer can change after SelectTitle.
HRESULT Filter::FindStream(ULONG streamId, QevDiscStream* pStream)
{
    Lock lock;
    HRESULT hr = SeizeFor(lock, this, pStream);
    if (FAILED(hr))
        return hr;
    if (const IfoTitle* t = ServedTitle())
        for (const IfoStream& s : t->streams)
            if (s.key == streamId) {
                FillStream(s, pStream);
                return S_OK;
            }
    return VFW_E_NOT_FOUND;
}

} // namespace Spindra
