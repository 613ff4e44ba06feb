// The program entry of every deliverable program: main converts the UTF-8 argument vector to
// wide strings (losslessly, so any file name on disk can be given) and calls wmain. The wide
// console streams get a UTF-8 conversion of the layer's own, which also writes back the raw
// bytes of a non-UTF-8 file name instead of failing the stream: the C library's UTF-8 locale
// would put std::wcout into a failed state on the first such name and print nothing more.
#include "qev/win32.h"

#include "utf8.h"

#include <clocale>
#include <cwchar>
#include <iostream>
#include <locale>
#include <string>
#include <vector>

namespace {

class Utf8Conversion final : public std::codecvt<wchar_t, char, std::mbstate_t> {
protected:
    result do_out(state_type&, const wchar_t* from, const wchar_t* fromEnd, const wchar_t*& fromNext, char* to,
                  char* toEnd, char*& toNext) const override
    {
        while (from < fromEnd) {
            std::string s = QevPlatform::WideToUtf8(std::wstring_view(from, 1));
            if (s.size() > static_cast<size_t>(toEnd - to))
                break;
            s.copy(to, s.size());
            to += s.size();
            ++from;
        }
        fromNext = from;
        toNext = to;
        return from == fromEnd ? ok : partial;
    }

    result do_in(state_type&, const char* from, const char* fromEnd, const char*& fromNext, wchar_t* to, wchar_t* toEnd,
                 wchar_t*& toNext) const override
    {
        // Stop before a sequence that the next read may complete.
        const char* end = fromEnd;
        for (int back = 1; back <= 3 && fromEnd - back >= from; ++back) {
            auto c = static_cast<unsigned char>(*(fromEnd - back));
            if ((c & 0xC0) == 0x80)
                continue;
            int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (len > back)
                end = fromEnd - back;
            break;
        }
        const char* p = from;
        while (p < end && to < toEnd) {
            // Convert one sequence at a time so that the output never overflows.
            auto c = static_cast<unsigned char>(*p);
            int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (end - p < len)
                len = 1;
            std::wstring w = QevPlatform::Utf8ToWide(std::string_view(p, static_cast<size_t>(len)));
            if (w.size() != 1)
                len = 1, w = QevPlatform::Utf8ToWide(std::string_view(p, 1));
            *to++ = w[0];
            p += len;
        }
        fromNext = p;
        toNext = to;
        return p == fromEnd ? ok : partial;
    }

    result do_unshift(state_type&, char* to, char*, char*& toNext) const override
    {
        toNext = to;
        return noconv;
    }
    int do_encoding() const noexcept override { return 0; }
    bool do_always_noconv() const noexcept override { return false; }
    int do_max_length() const noexcept override { return 4; }
};

} // namespace

int main(int argc, char** argv)
{
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "");
    std::ios_base::sync_with_stdio(false);
    std::locale utf8(std::locale::classic(), new Utf8Conversion());
    std::wcout.imbue(utf8);
    std::wcerr.imbue(utf8);
    std::wclog.imbue(utf8);
    std::wcin.imbue(utf8);

    std::vector<std::wstring> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(QevPlatform::Utf8ToWide(argv[i]));
    std::vector<wchar_t*> wargv;
    for (auto& a : args)
        wargv.push_back(a.data());
    wargv.push_back(nullptr);
    int rc = wmain(argc, wargv.data());
    std::wcout.flush();
    return rc;
}
