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

    // Reads up to len bytes at pos (pos >= 0); returns the count read, short only at the end of
    // the set, or -1 when a part could not be read as recorded.
    LONGLONG Read(LONGLONG pos, LONGLONG len, BYTE* buffer);

    bool Loaded() const { return !m_files.empty(); }
    LONGLONG Length() const { return m_length; }

    struct Part {
        std::wstring m_path;
        LONGLONG m_pos = 0;
        LONGLONG m_size = 0;
        HANDLE m_hFile = nullptr;
    };
    const std::vector<Part>& Parts() const { return m_files; }

private:
    void CloseAll();

    std::vector<Part> m_files; // indexed by part number - 1
    LONGLONG m_length = 0;
};

} // namespace Spindra
