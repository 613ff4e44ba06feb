// The segment's Info: its timecode scale and duration.
#include "parser/ebmlread.h"

#include <cmath>

namespace MkvParser {

// Reads the timecode scale and duration, and gives the duration in nanoseconds. Parse must succeed
// before GetDuration is used, because its range check keeps the cast there valid. An absent
// element keeps its default from the constructor.
SegmentInfo::SegmentInfo(Segment* pSegment, long long start, long long size)
    : m_pSegment(pSegment), m_start(start), m_size(size), m_timecodeScale(1000000), m_duration(0.0)
{
}

long long SegmentInfo::Parse()
{
    IAsyncReader* pReader = m_pSegment->GetReader();
    const long long r = WalkChildren(pReader, m_start, m_size, [&](long long id, long long p, long long size) {
        HRESULT hr = S_OK;
        if (id == Id::TimecodeScale) {
            hr = ReadUIntBody(pReader, p, size, m_timecodeScale);
            if (SUCCEEDED(hr) && m_timecodeScale <= 0)
                hr = VFW_E_INVALID_FILE_FORMAT;
        } else if (id == Id::Duration) {
            hr = ReadFloatBody(pReader, p, size, m_duration);
            // NaN fails the first comparison and infinity the second.
            if (SUCCEEDED(hr) && !(m_duration >= 0.0 && std::isfinite(m_duration)))
                hr = VFW_E_INVALID_FILE_FORMAT;
        }
        return Result(hr);
    });
    if (r != 0)
        return r;
    // The duration in nanoseconds must be representable, for every time computed from it.
    const long double ns = static_cast<long double>(m_duration) * static_cast<long double>(m_timecodeScale);
    // Checked after the walk, since either element may come first. The limit lies just under the
    // largest signed 64-bit value; 5000 units at the default scale give 5,000,000,000 ns.
    if (!(ns < 9.2e18L))
        return kInvalid;
    return 0;
}

long long SegmentInfo::GetDuration() const
{
    const long double ns = static_cast<long double>(m_duration) * static_cast<long double>(m_timecodeScale);
    return static_cast<long long>(ns);
}

} // namespace MkvParser
