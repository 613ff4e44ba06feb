#include "mux/mpegparser/m2vparser.h"

#include "common/qevassert.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace Plaitor {

namespace {

bool HasPrefix(const uint8_t* p, size_t n, uint8_t code)
{
    return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}

// True when the sequence header chunk carries a sequence extension (MPEG-2).
bool HasSequenceExtension(const uint8_t* p, size_t n)
{
    for (size_t i = 4; i + 4 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == kM2VExtensionStartCode && (p[i + 4] >> 4) == 1)
            return true;
    }
    return false;
}

} // namespace

int FieldCount(const MPEG2PictureHeader& ph)
{
    if (ph.picture_structure != 3)
        return 1;
    return ph.progressive_frame && ph.repeat_first_field ? 3 : 2;
}

bool M2VParser::ParseSequenceHeader(const uint8_t* h, size_t n, MPEG2SequenceHeader& out)
{
    if (n < 8 || !HasPrefix(h, n, kM2VSequenceHeaderCode))
        return false;
    MPEG2SequenceHeader r;
    r.width = h[4] * 16u + (h[5] >> 4);
    r.height = (h[5] & 0x0Fu) * 256u + h[6];
    switch (h[7] >> 4) {
    case 1:
        r.aspectRatio = 1.0f;
        break;
    case 2:
        r.aspectRatio = 4.0f / 3.0f;
        break;
    case 3:
        r.aspectRatio = 16.0f / 9.0f;
        break;
    case 4:
        r.aspectRatio = 2.21f;
        break;
    default:
        r.aspectRatio = -1.0f;
        break;
    }
    switch (h[7] & 0x0F) {
    case 1:
        r.frameRate = 24000.0f / 1001.0f;
        break;
    case 2:
        r.frameRate = 24.0f;
        break;
    case 3:
        r.frameRate = 25.0f;
        break;
    case 4:
        r.frameRate = 30000.0f / 1001.0f;
        break;
    case 5:
        r.frameRate = 30.0f;
        break;
    case 6:
        r.frameRate = 50.0f;
        break;
    case 7:
        r.frameRate = 60000.0f / 1001.0f;
        break;
    case 8:
        r.frameRate = 60.0f;
        break;
    default:
        r.frameRate = 0.0f;
        break;
    }
    r.progressiveSequence = 0;
    out = r;
    return true;
}

bool M2VParser::ParsePictureHeader(const uint8_t* p, size_t n, MPEG2PictureHeader& out)
{
    if (n < 6 || !HasPrefix(p, n, kM2VPictureStartCode))
        return false;
    MPEG2PictureHeader r;
    r.temporal_reference = p[4] * 4u + (p[5] >> 6);
    r.picture_coding_type = (p[5] >> 3) & 7u;
    // The picture coding extension sits between the picture header and the first slice, so the
    // search ends at the first slice start code instead of running through the whole picture.
    for (size_t i = 4; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
            continue;
        const uint8_t code = p[i + 3];
        if (code >= 0x01 && code <= 0xAF)
            break;
        if (code == kM2VExtensionStartCode && i + 8 < n && (p[i + 4] & 0xF0) == 0x80) {
            const uint8_t* q = p + i;
            r.picture_structure = q[6] & 3u;
            r.top_field_first = (q[7] & 0x80) != 0;
            r.repeat_first_field = (q[7] & 0x02) != 0;
            r.progressive_frame = (q[8] & 0x80) != 0;
            break;
        }
    }
    out = r;
    return true;
}

M2VParser::M2VParser() = default;
M2VParser::~M2VParser() = default;

void M2VParser::MoveChunks()
{
    while (auto c = m_buffer.ReadChunk()) {
        m_chunks.push_back(std::move(*c));
        m_fillPending = true;
    }
}

int M2VParser::WriteData(const uint8_t* bytes, size_t n)
{
    if (m_eos)
        return -1;
    while (n > 0) {
        size_t take = std::min(n, m_buffer.GetFreeSpace());
        if (take == 0) {
            // Full, and every complete chunk has been taken out: what is held is one piece
            // longer than the chunker's capacity, which no picture is. Start again at the next start code.
            m_buffer.DiscardIncomplete();
            take = std::min(n, m_buffer.GetFreeSpace());
        }
        m_buffer.Feed(bytes, take);
        bytes += take;
        n -= take;
        MoveChunks();
        if (m_needInit)
            InitParser();
        FillQueues();
    }
    m_parserState = m_pictures.empty() ? kStateNeedData : kStatePicture;
    return 0;
}

void M2VParser::SetEOS()
{
    if (m_eos)
        return;
    MoveChunks();
    m_buffer.SetEndOfData();
    MoveChunks();
    if (m_needInit)
        InitParser();
    // Once the end is known a waiting I- or P-picture has no more B-pictures to wait for.
    m_eos = true;
    m_fillPending = true;
    FillQueues();
    m_parserState = m_pictures.empty() ? kStateEOS : kStatePicture;
}

std::unique_ptr<M2VPicture> M2VParser::ReadFrame()
{
    FillQueues();
    if (m_pictures.empty()) {
        m_parserState = m_eos ? kStateEOS : kStateNeedData;
        return nullptr;
    }
    auto pic = std::move(m_pictures.front());
    m_pictures.pop_front();
    m_parserState = !m_pictures.empty() ? kStatePicture : (m_eos ? kStateEOS : kStateNeedData);
    return pic;
}

int M2VParser::InitParser()
{
    // Without a frame rate no picture can be stamped: everything before the first sequence
    // header with a known rate is dropped.
    while (!m_chunks.empty()) {
        const M2VChunk& c = m_chunks.front();
        MPEG2SequenceHeader sh;
        if (c.GetType() == kM2VSequenceHeaderCode && ParseSequenceHeader(c.GetPointer(), c.GetSize(), sh) &&
            sh.frameRate > 0.0f) {
            m_needInit = false;
            return 0;
        }
        if (c.GetType() == kM2VPictureStartCode)
            ++m_droppedPictures;
        m_chunks.pop_front();
    }
    return -1;
}

void M2VParser::TakeSequenceHeader(M2VChunk chunk)
{
    MPEG2SequenceHeader sh;
    if (!ParseSequenceHeader(chunk.GetPointer(), chunk.GetSize(), sh))
        return; // too short to be one
    if (HasSequenceExtension(chunk.GetPointer(), chunk.GetSize()))
        m_mpegVersion = 2;
    if (sh.frameRate > 0.0f)
        SetFrameRate(sh.frameRate);
    else
        sh.frameRate = m_seqHdr.frameRate; // a reserved code keeps the rate in force
    m_seqHdr = sh;
    m_pendingSeqHdr = std::move(chunk);
}

void M2VParser::SetFrameRate(float rate)
{
    const double msPerField = 1000.0 / (2.0 * static_cast<double>(rate));
    if (m_stretches.empty()) {
        m_stretches.push_back({0, 0.0, msPerField});
        return;
    }
    const RateStretch& cur = m_stretches.back();
    if (cur.msPerField == msPerField)
        return;
    // The new rate applies from the first position no picture of the old stretch can take: a
    // delayed I- or P-picture still owns its fields ahead of the counter.
    int64_t from = m_fieldCounter;
    if (m_delayedPos >= m_fieldCounter)
        from = m_delayedPos + m_delayedFields;
    if (from < cur.startField)
        from = cur.startField;
    const double startMs = cur.startMs + static_cast<double>(from - cur.startField) * cur.msPerField;
    if (from == cur.startField)
        m_stretches.back() = {from, startMs, msPerField};
    else
        m_stretches.push_back({from, startMs, msPerField});
    PruneStretches();
}

void M2VParser::PruneStretches()
{
    int64_t minLive = m_fieldCounter;
    if (m_firstRef >= 0 && m_firstRef < minLive)
        minLive = m_firstRef;
    while (m_stretches.size() > 1 && m_stretches[1].startField <= minLive)
        m_stretches.erase(m_stretches.begin());
}

double M2VParser::FieldsToExactMs(int64_t x) const
{
    QEV_ASSERT(!m_stretches.empty());
    size_t i = m_stretches.size() - 1;
    while (i > 0 && m_stretches[i].startField > x)
        --i;
    const RateStretch& s = m_stretches[i];
    return s.startMs + static_cast<double>(x - s.startField) * s.msPerField;
}

int64_t M2VParser::FieldsToMs(int64_t x) const
{
    const double ms = std::trunc(FieldsToExactMs(x));
    if (!(ms >= 0.0) || ms > static_cast<double>(INT32_MAX))
        return -1;
    return static_cast<int64_t>(ms);
}

int64_t M2VParser::CountBFrames() const
{
    if (m_waitingFirstI)
        return 0;
    int64_t fields = 0;
    for (auto it = std::next(m_chunks.begin()); it != m_chunks.end(); ++it) {
        const M2VChunk& c = *it;
        MPEG2PictureHeader ph;
        if (c.GetType() != kM2VPictureStartCode || !ParsePictureHeader(c.GetPointer(), c.GetSize(), ph))
            continue;
        if (ph.picture_coding_type != 3)
            return fields;
        fields += FieldCount(ph);
    }
    // At the end of the data the B-pictures still in the list are all there will be.
    return m_eos ? fields : -1;
}

void M2VParser::UpdateRefs(int64_t pos)
{
    // The first reference fills only firstRef: B-pictures between it and the next reference
    // are the leaders of an open GOP, whose earlier reference lies before the stream.
    if (m_firstRef == -1) {
        m_firstRef = pos;
        return;
    }
    if (m_secondRef != -1)
        m_firstRef = m_secondRef;
    m_secondRef = pos;
}

void M2VParser::FillQueues()
{
    if (!m_fillPending)
        return;
    m_fillPending = false;
    FillQueuesNow();
}

void M2VParser::FillQueuesNow()
{
    while (!m_chunks.empty()) {
        if (m_needInit && InitParser() != 0)
            return;
        int64_t pos = m_fieldCounter;
        while (!m_chunks.empty() && m_chunks.front().GetType() != kM2VPictureStartCode) {
            M2VChunk c = std::move(m_chunks.front());
            m_chunks.pop_front();
            if (c.GetType() == kM2VGroupStartCode)
                m_pendingGOP = std::move(c);
            else if (c.GetType() == kM2VSequenceHeaderCode)
                TakeSequenceHeader(std::move(c));
        }
        if (m_chunks.empty())
            return;

        const M2VChunk& front = m_chunks.front();
        MPEG2PictureHeader ph;
        if (!ParsePictureHeader(front.GetPointer(), front.GetSize(), ph)) {
            ++m_droppedPictures;
            m_chunks.pop_front();
            continue;
        }
        if (pos == m_delayedPos) {
            pos += m_delayedFields;
            m_fieldCounter = pos;
            m_delayedPos = -1;
            m_delayedFields = -1;
        }
        const int fields = FieldCount(ph);
        if (ph.picture_coding_type == 1 || ph.picture_coding_type == 2) {
            if (ph.picture_coding_type == 2 && m_firstRef == -1) {
                ++m_droppedPictures; // P before any I: nothing to predict from
            } else {
                const int64_t n = CountBFrames();
                if (n <= 0) {
                    if (n == -1 && !m_eos)
                        return; // its B-pictures are not all here yet
                    m_fieldCounter += fields;
                } else {
                    pos += n;
                    m_delayedPos = pos;
                    m_delayedFields = fields;
                }
                UpdateRefs(pos);
                PrepareFrame(front, ph, pos);
                if (ph.picture_coding_type == 1)
                    m_waitingFirstI = false;
            }
        } else {
            if (m_firstRef == -1 || m_secondRef == -1) {
                ++m_droppedPictures; // an open-GOP leader whose earlier reference is not here
            } else {
                PrepareFrame(front, ph, pos);
                m_fieldCounter += fields;
            }
        }
        m_chunks.pop_front();
        PruneStretches();
    }
}

void M2VParser::PrepareFrame(const M2VChunk& chunk, const MPEG2PictureHeader& ph, int64_t pos)
{
    const char type = ph.picture_coding_type == 1 ? 'I' : ph.picture_coding_type == 2 ? 'P' : 'B';
    const int64_t tc = FieldsToMs(pos);
    int64_t firstRef = -1;
    int64_t secondRef = -1;
    bool ok = tc >= 0;
    if (ok && type != 'I') {
        firstRef = FieldsToMs(m_firstRef);
        ok = firstRef >= 0 && firstRef < tc;
    }
    if (ok && type == 'B') {
        secondRef = FieldsToMs(m_secondRef);
        if (secondRef >= 0 && tc >= secondRef)
            secondRef = tc + 1;
        ok = secondRef >= 0 && secondRef <= INT32_MAX;
    }
    if (!ok) {
        // A timecode past 31 bits or references that do not lie on the right side of the
        // picture: no block can be written for it.
        ++m_droppedPictures;
        return;
    }

    // The picture with the sequence header (I-pictures only) and GOP header it carries in front.
    const M2VChunk* parts[3];
    size_t count = 0;
    if (m_keepHeadersInBitstream && type == 'I' && m_pendingSeqHdr)
        parts[count++] = &*m_pendingSeqHdr;
    if (m_keepHeadersInBitstream && m_pendingGOP)
        parts[count++] = &*m_pendingGOP;
    parts[count++] = &chunk;
    size_t size = 0;
    // As the stream carries them, headers and picture lie one after the other in one store:
    // the picture is that stretch. Otherwise (headers from before a dropped picture, or in
    // another order) the parts are copied together.
    bool adjacent = true;
    for (size_t i = 0; i < count; ++i) {
        size += parts[i]->GetSize();
        if (i > 0)
            adjacent = adjacent && parts[i]->GetStore().get() == parts[0]->GetStore().get() &&
                       parts[i - 1]->GetStoreOffset() + parts[i - 1]->GetSize() == parts[i]->GetStoreOffset();
    }
    auto pic = std::make_unique<M2VPicture>();
    if (adjacent) {
        pic->data = FrameBytes(parts[0]->GetStore(), parts[0]->GetStoreOffset());
    } else {
        FrameStoreRef store(FrameStore::Acquire());
        bool copied = static_cast<bool>(store);
        for (size_t i = 0; copied && i < count; ++i)
            copied = store->Append(parts[i]->GetPointer(), parts[i]->GetSize());
        if (!copied) {
            ++m_droppedPictures; // no memory for it
            return;
        }
        pic->data = FrameBytes(std::move(store), 0);
    }
    for (size_t i = 0; i < count; ++i)
        pic->slices.Append(parts[i]->GetSlices());
    pic->size = static_cast<uint32_t>(size);
    pic->streamOffset = parts[0]->GetStreamOffset();
    pic->pictureOffset = chunk.GetStreamOffset();
    if (type == 'I')
        m_pendingSeqHdr.reset();
    m_pendingGOP.reset();
    pic->frameType = type;
    pic->timecode_ms = static_cast<int32_t>(tc);
    pic->exact_ms = FieldsToExactMs(pos);
    pic->firstRef_ms = static_cast<int32_t>(firstRef);
    pic->secondRef_ms = static_cast<int32_t>(secondRef);
    pic->repeat_first_field = ph.repeat_first_field;
    pic->top_field_first = ph.top_field_first;
    pic->progressive_frame = ph.progressive_frame;
    pic->picture_structure = ph.picture_structure;
    m_pictures.push_back(std::move(pic));
}

} // namespace Plaitor
