// UTF-8 conversion with the platform's counting rules: a length of -1 means a null-terminated
// input whose terminator is converted and counted too; an output size of 0 asks for the size.
#include "win32/utf8.h"

#include "qev/win32.h"

namespace QevPlatform {

namespace {

// Converts between UTF-8 bytes and wide strings that hold one code point per wchar_t. Utf8ToWide
// walks the bytes with DecodeOne and stores each byte it rejects as kEscapeBase plus the byte;
// WideToUtf8 runs EncodeOne on each character, which undoes that escape. The two API functions
// check their arguments, convert the whole input into a temporary string and compare its size with
// the caller's buffer, so a failed call leaves the text buffer untouched.
constexpr wchar_t kEscapeBase = 0xDC00;

// Decodes one sequence at s[i]; returns its length, or 0 when the byte is not a valid start.
size_t DecodeOne(std::string_view s, size_t i, char32_t& cp)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    char32_t min;
    // C0 and C1 are left out because they could only begin overlong forms of values below 0x80; 80
    // to BF are continuation bytes and cannot start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is rejected here, before b(k) could read past it.
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void EncodeOne(char32_t c, std::string& out)
{
    // Must be tested before the surrogate range, which contains these values; otherwise they would
    // become U+FFFD and the original byte would be lost. 0xDCE9 gives back the byte E9.
    if (c >= 0xDC80 && c <= 0xDCFF) {
        out.push_back(static_cast<char>(c - kEscapeBase));
        return;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD; // not a character; a wchar_t holds no surrogate pairs here
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // For example 0xE9 becomes C3 A9: the upper bits give 3, the low six give 0x29.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

std::wstring Utf8ToWide(std::string_view s)
{
    std::wstring out;
    // Each step consumes at least one byte and adds one character, so this capacity is enough.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = DecodeOne(s, i, cp);
        if (n == 0) {
            // Only the one bad byte is escaped and decoding resumes at the next, so C3 28 yields
            // 0xDCC3 followed by an ordinary '('.
            out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(s[i])));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(cp));
            i += n;
        }
    }
    return out;
}

std::string WideToUtf8(std::wstring_view s)
{
    std::string out;
    // Just a lower bound, as a character may take up to four bytes.
    out.reserve(s.size());
    for (wchar_t c : s)
        EncodeOne(static_cast<char32_t>(c), out);
    return out;
}

} // namespace QevPlatform

using namespace QevPlatform;

int MultiByteToWideChar(UINT CodePage, DWORD, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar)
{
    // The console and the file system speak UTF-8 here, so the "ANSI" code page is UTF-8 too.
    if ((CodePage != CP_UTF8 && CodePage != CP_ACP) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the input "abc" counts as 4, terminator included. With an explicit length of 3 the
    // result is 3 and has no terminator; nulls inside that length are converted like other
    // characters.
    size_t len =
        cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::wstring w = Utf8ToWide(std::string_view(lpMultiByteStr, len));
    if (w.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int need = static_cast<int>(w.size());
    if (cchWideChar == 0)
        return need;
    if (need > cchWideChar) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // copy adds no terminator, so the output ends in one only if the converted input did.
    w.copy(lpWideCharStr, w.size());
    return need;
}

int WideCharToMultiByte(UINT CodePage, DWORD, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR, BOOL* lpUsedDefaultChar)
{
    if ((CodePage != CP_UTF8 && CodePage != CP_ACP) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = FALSE;
    size_t len =
        cchWideChar == -1 ? std::char_traits<wchar_t>::length(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    // The size is counted in bytes, not characters: a lone U+00E9 passed with length -1 needs 3,
    // two for the letter and one for the terminator.
    std::string s = WideToUtf8(std::wstring_view(lpWideCharStr, len));
    if (s.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int need = static_cast<int>(s.size());
    if (cbMultiByte == 0)
        return need;
    // The size check comes before the copy, so a short buffer gets an error and not a truncated
    // string.
    if (need > cbMultiByte) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    s.copy(lpMultiByteStr, s.size());
    return need;
}
