// Lossless conversion between the UTF-8 of file names and command lines and the wide strings of
// the API. A byte that does not begin a valid UTF-8 sequence becomes U+DC80 + (byte - 0x80)
// (bytes below 0x80 are always valid), and those code points turn back into the same bytes, so a
// name read from disk opens the same file. Encoded surrogates (ED A0..BF xx) count as invalid,
// which keeps the mapping one to one.
#pragma once

#include <string>
#include <string_view>

namespace QevPlatform {

std::wstring Utf8ToWide(std::string_view s);
std::string WideToUtf8(std::wstring_view s);

// A null-terminated wide path as UTF-8, for the system calls.
inline std::string PathToUtf8(const wchar_t* path)
{
    return path ? WideToUtf8(path) : std::string();
}

} // namespace QevPlatform
