// The input-name report of the verbose listing: whether the input follows the DVD naming scheme
// VTS_tt_n.VOB, and which files of its title set the folder holds. It only reports; nothing here
// changes what a conversion does.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "qev/win32.h"

namespace {

// Folds only A to Z, so the comparison does not depend on the locale; other characters must match
// exactly.
wchar_t LowerAscii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b)
{
    std::wstring lb(b);
    // Equal lengths are settled first, which lets the loop index both strings with one counter.
    if (a.size() != lb.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(lb[i]))
            return false;
    return true;
}

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

} // namespace

// Runs the checks from the outside in, and most of them print one line and return. The order
// matters: the length tests come before the code that cuts the name at fixed offsets.
void CommandLine::VetInput() const
{
    if (!m_verbose)
        return;
    m_out << L"\n";

    std::vector<wchar_t> buf(261);
    LPWSTR part = nullptr;
    DWORD n;
    for (;;) {
        n = GetFullPathNameW(m_input, static_cast<DWORD>(buf.size()), buf.data(), &part);
        if (n == 0) {
            m_out << L"Unable to vet input filename.\n" << L"GetFullPathName failed. (" << GetLastError() << L")\n";
            return;
        }
        // On success n is the length without the terminator, so it is below the buffer size.
        // Otherwise n is the size needed, and the loop retries with a larger buffer: 261 grows to
        // 523.
        if (n < buf.size())
            break;
        buf.assign(2 * buf.size() + 1, 0);
    }
    // The call leaves part null when the path ends in a separator and so has no file name.
    if (!part) {
        m_out << L"Input filename specifies directory, not file.\n";
        return;
    }
    const std::wstring fullPath(buf.data(), n);
    const std::size_t filePart = static_cast<std::size_t>(part - buf.data());
    const std::wstring name = fullPath.substr(filePart);

    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) {
        m_out << L"Input filename does not have file extension.\n";
        return;
    }
    const std::wstring ext = name.substr(dot);
    // The only check that does not return: VTS_01_1.BIN gets this note and is still examined
    // further.
    if (!EqualsNoCase(ext, L".vob") && !EqualsNoCase(ext, L".mpg"))
        m_out << L"Input filename has non-standard extension.\n";
    if (name.size() < 4) {
        m_out << L"Input filename is too short.\n";
        return;
    }
    if (!EqualsNoCase(name.substr(0, 4), L"vts_")) {
        m_out << L"Input filename is not spelled \"VTS_...\".\n";
        return;
    }
    // 11 is the length of VTS_1_1.VOB, with one digit in each part.
    if (name.size() < 11) {
        m_out << L"Input filename is too short.\n";
        return;
    }

    // The search starts behind "VTS_"; a hit at 4 means an empty title part, as in VTS__1.VOB.
    const std::size_t under = name.find(L'_', 4);
    if (under == std::wstring::npos || under == 4) {
        m_out << L"Input filename title-part has bad syntax (no underscore found).\n";
        return;
    }
    // The title part may not reach past the extension's dot: a dot is not a digit.
    if (!std::all_of(name.begin() + 4, name.begin() + under, IsDigit)) {
        m_out << L"Input filename title-part has bad syntax (non-digit found).\n";
        return;
    }
    // For VTS_01_1.VOB, under is 6 and dot is 8, so this takes one character from position 7.
    const std::wstring index = name.substr(under + 1, dot - under - 1);
    if (index.empty()) {
        m_out << L"Input filename index-part has bad syntax (index not found).\n";
        return;
    }
    if (index.size() > 2) {
        m_out << L"Input filename index-part has bad syntax (index too long).\n";
        return;
    }
    if (!std::all_of(index.begin(), index.end(), IsDigit)) {
        m_out << L"Input filename index-part has bad syntax (non-digit found).\n";
        return;
    }
    m_out << L"Input filename has correct syntax.\n";

    // Each index digit becomes one question mark: VTS_01_1.VOB is searched as VTS_01_?.VOB in the
    // same folder.
    const std::wstring pattern = fullPath.substr(0, filePart + under + 1) + std::wstring(index.size(), L'?') + ext;
    WIN32_FIND_DATAW fd{};
    HANDLE hFind = FindFirstFileW(pattern.c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE || hFind == nullptr) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND)
            m_out << L"No files corresponding to search pattern found.\n";
        else
            m_out << L"FindFirstFile failed. (" << e << L")\n";
        return;
    }
    m_out << L"\nFiles that correspond to search pattern:\n";
    // FindFirstFileW has already filled fd with the first match, so printing comes before
    // FindNextFileW.
    for (;;) {
        m_out << fd.cFileName << L"\n";
        if (!FindNextFileW(hFind, &fd)) {
            DWORD e = GetLastError();
            if (e != ERROR_NO_MORE_FILES)
                m_out << L"FindNextFile failed. (" << e << L")\n";
            break;
        }
    }
    FindClose(hFind);
}
