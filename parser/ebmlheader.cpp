// The EBML header at the start of a Matroska stream.
#include "parser/ebmlread.h"

#include <algorithm>

namespace MkvParser {

// Finds the EBML header in the first 1024 bytes of a stream, loads its fields and then judges
// whether the parser can take them. Read answers 0 with pos just past the header, a negative
// failure, or a positive stream length that must be available before it is called again. A
// repeated call searches from 0 again, so it does not depend on how far the last one came.
// IsAcceptable looks only at stored fields, so it belongs after a Read that returned 0.
long long EbmlHeader::Read(IAsyncReader* pReader, long long& pos)
{
    long long total = 0, available = 0;
    HRESULT hr = GetLength(pReader, total, available);
    if (FAILED(hr))
        return Fail(hr);
    const long long window = std::min(1024LL, available);
    pos = 0;
    while (pos < window) {
        BYTE b = 0;
        hr = ReadByte(pReader, pos, b);
        if (FAILED(hr))
            return Fail(hr);
        if (b != 0x1A) {
            ++pos;
            continue;
        }
        // Four identifier bytes and at least one size byte must fit. Running past total is final,
        // while running past available only asks for more data.
        if (total - pos < 5)
            return kInvalid;
        if (available - pos < 5)
            return pos + 5;
        long len = 0;
        const long long id = ReadCodedUInt(pReader, pos, len);
        if (id < 0)
            return id;
        if (id != Id::EBML) {
            ++pos; // a stray 0x1A: try the next byte, not the next candidate's length
            continue;
        }
        pos += len;
        long long r = GetCodedLength(pReader, pos, len);
        if (r != 0)
            return r;
        if (total - pos < len)
            return kInvalid;
        if (available - pos < len)
            return pos + len;
        const long long size = ReadCodedUInt(pReader, pos, len);
        if (size < 0)
            return size;
        pos += len;
        if (total - pos < size)
            return kInvalid;
        // The whole body must be there before the first child is read, because a failure among the
        // children is returned as final, not as a request for more.
        if (available - pos < size)
            return pos + size;

        *this = EbmlHeader();
        const long long stop = pos + size;
        while (pos < stop) {
            long long p = pos, cid = 0, csize = 0;
            hr = ReadHeader(pReader, p, stop, cid, csize);
            if (SUCCEEDED(hr)) {
                switch (cid) {
                case Id::EBMLVersion:
                    hr = ReadUIntBody(pReader, p, csize, m_version);
                    break;
                case Id::EBMLReadVersion:
                    hr = ReadUIntBody(pReader, p, csize, m_readVersion);
                    break;
                case Id::EBMLMaxIDLength:
                    hr = ReadUIntBody(pReader, p, csize, m_maxIdLength);
                    break;
                case Id::EBMLMaxSizeLength:
                    hr = ReadUIntBody(pReader, p, csize, m_maxSizeLength);
                    break;
                case Id::DocType:
                    hr = ReadStringBody(pReader, p, csize, m_docType);
                    break;
                case Id::DocTypeVersion:
                    hr = ReadUIntBody(pReader, p, csize, m_docTypeVersion);
                    break;
                case Id::DocTypeReadVersion:
                    hr = ReadUIntBody(pReader, p, csize, m_docTypeReadVersion);
                    break;
                default:
                    break;
                }
            }
            if (FAILED(hr))
                return Fail(hr);
            pos = p + csize;
        }
        return 0;
    }
    if (pos >= 1024)
        return kInvalid;
    if (available >= total)
        return kInvalid;
    // With 600 of 5000 bytes available the answer is 605; with 600 of 602 no header could still
    // fit behind them.
    if (total - available < 5)
        return kInvalid;
    return available + 5;
}

bool EbmlHeader::IsAcceptable() const
{
    if (m_version > 1 || m_maxIdLength > 8 || m_maxSizeLength > 8)
        return false;
    static const char kMatroska[] = "matroska";
    // The terminator is not counted, so the length must be 8, which also keeps the index below
    // inside kMatroska. Case is ignored: "Matroska" passes, "webm" already fails here.
    if (m_docType.size() != sizeof kMatroska - 1)
        return false;
    for (size_t i = 0; i < m_docType.size(); ++i) {
        char c = m_docType[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kMatroska[i])
            return false;
    }
    return true;
}

} // namespace MkvParser
