// The parts of one DVD title set (VTS_tt_1.VOB ... VTS_tt_N.VOB) as one continuous byte stream:
// Load finds every part from the one name it is given and opens them; Read maps a position in the
// concatenated stream onto the parts and reads across their boundaries.
//
// The object has no lock of its own: the reader filter calls it with its filter lock held, which
// also serialises the file pointers of the parts.
#pragma once

#include <string>
#include <vector>

#include "qev/win32.h"

namespace Spindra {

class VobFileSet {
public:
    VobFileSet() = default;
    ~VobFileSet();
    VobFileSet(const VobFileSet&) = delete;
    VobFileSet& operator=(const VobFileSet&) = delete;

    // The full path of a name and the offset of its file-name part (npos when the path ends in a
    // separator). Fails with the Win32 error of the path conversion.
    static HRESULT FullPath(LPCWSTR name, std::wstring& path, std::size_t& filePart);

    // Loads the set that the file name at fullPath[filePart...] belongs to. On failure nothing
    // stays loaded. A set that is already loaded gives E_FAIL.
    HRESULT Load(const std::wstring& fullPath, std::size_t filePart);

    // A stretch of the concatenated parts, [begin, end) in bytes.
    struct Range {
        LONGLONG begin;
        LONGLONG end;
    };
    // From now on the stream served is these stretches of the set, in this order (one title's
    // cells in play order); stretches are cut at the end of the set, empty ones left out. False,
    // with the whole set still served, when nothing is left. starts (may be null) gets where
    // each stretch begins in the served stream, -1 for one left out.
    bool Select(const std::vector<Range>& ranges, std::vector<LONGLONG>* starts);
    // Closes every part: nothing is loaded any more.
    void Unload() { CloseAll(); }
    bool Selected() const { return !m_served.empty(); }

    // Reads up to len bytes at pos (pos >= 0) of the served stream; returns the count read,
    // short only at its end, or -1 when a part could not be read as recorded.
    LONGLONG Read(LONGLONG pos, LONGLONG len, BYTE* buffer);

    // Reads up to len bytes at pos of the whole set, whatever is served, without judging them
    // as part of the stream: for looking at the set's own structures.
    LONGLONG ReadRaw(LONGLONG pos, LONGLONG len, BYTE* buffer) { return ReadSet(pos, len, buffer, false); }

    bool Loaded() const { return !m_files.empty(); }
    // The length of the served stream.
    LONGLONG Length() const;
    // The length of the whole set.
    LONGLONG SetLength() const { return m_length; }

    // What the user should be told, each one line naming the file: why the last Load or Read
    // failed, and what Load and Read met that yields nothing (an empty part, a stretch of a part
    // without program-stream data). time: where in the title it happened (100 ns units from the
    // first pack's clock reference), or -1 when unknown.
    struct Note {
        LONGLONG time;
        std::wstring text;
    };
    // Taking them ends each note's sentence: a note waiting for the time it cost gets none now.
    const std::vector<Note>& Notes();
    // A note of the reader's own about what it serves, kept until the next Load.
    void AddNote(std::wstring text) { m_notes.push_back({-1, std::move(text)}); }

    struct Part {
        std::wstring m_path;
        LONGLONG m_pos = 0;
        LONGLONG m_size = 0;
        HANDLE m_hFile = nullptr;
    };
    const std::vector<Part>& Parts() const { return m_files; }

private:
    void CloseAll();
    // Reads at a position of the whole set.
    LONGLONG ReadSet(LONGLONG pos, LONGLONG len, BYTE* buffer, bool check = true);

    struct Served {
        LONGLONG m_pos;    // in the served stream
        LONGLONG m_setPos; // in the whole set
        LONGLONG m_size;
    };

    std::vector<Part> m_files; // indexed by part number - 1
    LONGLONG m_length = 0;
    std::vector<Served> m_served; // empty: the whole set is served
    LONGLONG m_servedLength = 0;
    HRESULT Fail(HRESULT hr, std::wstring text);
    // Looks for pack headers in the bytes [pos, pos + n) of the set just read: a stretch without
    // one that is longer than any pack is noted.
    void CheckPacks(LONGLONG pos, const BYTE* data, LONGLONG n);
    void SeePack(LONGLONG at, LONGLONG scr);
    void NoteStretch(LONGLONG from, LONGLONG to);
    void ResolvePending(LONGLONG pos, LONGLONG scr);

    std::vector<Note> m_notes;
    LONGLONG m_firstScr = -1;   // clock reference of the first pack, 90 kHz
    LONGLONG m_lastScr = -1;    // and of the last pack before the position checked
    LONGLONG m_checked = 0;     // the set's bytes before this have been looked at, in order
    LONGLONG m_lastPack = -1;   // where the last pack header began
    BYTE m_tail[13] = {};       // the last bytes looked at, for a header split between reads
    // Notes of stretches that yield nothing, waiting for the first pack after them (at or after
    // the position) to tell how much of the title they took with them.
    struct Pending {
        LONGLONG pos;
        std::size_t note;
    };
    std::vector<Pending> m_pending;
    bool m_readFailed = false;  // said once
};

} // namespace Spindra
