// Letter case as the platform ignores it in file and registry key names.
#pragma once

#include <string_view>

namespace QevPlatform {

wchar_t FoldCase(wchar_t c);
bool EqualNoCase(std::wstring_view a, std::wstring_view b);
// Orders names without regard to case; names equal that way fall back to their exact order.
bool LessNoCase(std::wstring_view a, std::wstring_view b);

} // namespace QevPlatform
