// Prints each of its arguments on a line of its own through std::wcout, for the program entry's
// test: the bytes that come out must be the bytes that went in, UTF-8 or not.
#include "qev/win32.h"

#include <iostream>

int wmain(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i)
        std::wcout << L"[" << argv[i] << L"]\n";
    std::wcout << L"\u00C4\u00DF\u20AC\n";
    return argc - 1;
}
