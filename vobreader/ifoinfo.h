// The disc's information files: VIDEO_TS.IFO (the disc's title table) and VTS_tt_0.IFO (the
// title set's program chains, cells, chapters and stream attributes), each read from its backup
// (.BUP) when the file itself is missing or damaged. Read once, at load, with libdvdread from the
// folder that holds the VOB set, whatever that folder is called; the reader then only answers
// questions from what it kept. Nothing here decrypts: a copied folder is read as it lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vobreader/ilvu.h"

namespace Spindra {

struct IfoStream {
    bool audio = true;
    int number = 0;          // as the disc numbers it, from 1
    std::uint32_t key = 0;   // program-stream key: 0xBD00 | substream id, or the MPEG audio stream id
    std::wstring code;       // two-letter code as stored, empty when none
    std::wstring language;   // ISO 639-2, "und" when none
    std::wstring format;     // audio: "AC-3", "DTS", "LPCM", "MPEG-1", "MPEG-2", "SDDS"
    int channels = 0;
    int sampleRate = 0;
    std::wstring name;       // "AC-3 5.1", "Director's comments", ...; may be empty
};

// A stretch of the VOB set in bytes: [begin, end). An interleaved cell's stretch holds the units
// of other angles (or branches) too; `interleaved` then has what is needed to find its own.
struct IfoRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool isInterleaved = false;
    InterleavedCell interleaved;
};

struct IfoTitle {
    int number = 0;          // the disc's title number
    int titleSet = 0;
    std::int64_t duration = 0; // 100 ns
    int angles = 1;
    std::vector<IfoRange> cells;        // in play order, angle 1 of an angle block
    std::vector<std::size_t> chapters;  // per chapter, the index of its first cell in `cells`
    std::vector<IfoStream> streams;     // audio first, then subpictures
    std::uint32_t palette[16] = {};     // 0x00YYCrCb as the program chain stores it
};

class IfoInfo {
public:
    // Reads the information files in `folder` for title set `titleSet`. Returns false when
    // neither the set's IFO nor its BUP could be read; the disc's title table is optional.
    bool Read(const std::string& folder, int titleSet);

    bool Usable() const { return m_usable; }
    const std::vector<IfoTitle>& Titles() const { return m_titles; }
    // The title at index of Titles(), or null past its end.
    const IfoTitle* TitleAt(std::size_t index) const { return index < m_titles.size() ? &m_titles[index] : nullptr; }

    // 0x00YYCrCb to 0x00RRGGBB, studio-range BT.601 as a player shows subpicture colours.
    static std::uint32_t YCrCbToRgb(std::uint32_t ycrcb);
    // ISO 639-1 to ISO 639-2 (bibliographic form, as Matroska files carry it); "und" for a code
    // that is not one.
    static std::wstring Iso639_2(const std::wstring& code);

private:
    bool m_usable = false;
    std::vector<IfoTitle> m_titles; // of the whole disc when its title table was read
};

} // namespace Spindra
