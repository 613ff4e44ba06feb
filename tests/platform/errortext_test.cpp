// AMGetErrorTextW: a one-line text for every code the system and the platform return, none for
// codes it does not know, and a text cut to the caller's buffer.
#include <cwctype>

#include "qev/dshowext.h"
#include "testsupport.h"

namespace {

// Each code gets a fresh buffer, and its result is checked for length, termination and control
// characters. The length check is an ASSERT, so the first code without a usable text ends the
// whole test and the codes after it go unchecked; the EXPECT checks report and carry on.
TEST(ErrorText, EveryKnownCodeHasOneLineOfText)
{
    // Success codes such as S_FALSE and the VFW_S_ values stand beside the failures, so a lookup
    // that answers only for negative values fails here.
    const HRESULT codes[] = {
        S_OK,
        S_FALSE,
        E_UNEXPECTED,
        E_NOTIMPL,
        E_NOINTERFACE,
        E_POINTER,
        E_ABORT,
        E_FAIL,
        E_ACCESSDENIED,
        E_HANDLE,
        E_OUTOFMEMORY,
        E_INVALIDARG,
        CLASS_E_NOAGGREGATION,
        CLASS_E_CLASSNOTAVAILABLE,
        REGDB_E_CLASSNOTREG,
        CO_E_NOTINITIALIZED,
        CO_E_CLASSSTRING,
        RPC_S_CALLPENDING,
        VFW_E_INVALIDMEDIATYPE,
        VFW_E_INVALIDSUBTYPE,
        VFW_E_ALREADY_CONNECTED,
        VFW_E_FILTER_ACTIVE,
        VFW_E_NO_TYPES,
        VFW_E_NO_ACCEPTABLE_TYPES,
        VFW_E_INVALID_DIRECTION,
        VFW_E_NOT_CONNECTED,
        VFW_E_NO_ALLOCATOR,
        VFW_E_RUNTIME_ERROR,
        VFW_E_BUFFER_NOTSET,
        VFW_E_BUFFER_OVERFLOW,
        VFW_E_BADALIGN,
        VFW_E_ALREADY_COMMITTED,
        VFW_E_BUFFERS_OUTSTANDING,
        VFW_E_NOT_COMMITTED,
        VFW_E_SIZENOTSET,
        VFW_E_NO_CLOCK,
        VFW_E_NO_SINK,
        VFW_E_NO_INTERFACE,
        VFW_E_NOT_FOUND,
        VFW_E_CANNOT_CONNECT,
        VFW_E_CANNOT_RENDER,
        VFW_E_STATE_CHANGED,
        VFW_E_NOT_STOPPED,
        VFW_E_NOT_PAUSED,
        VFW_E_NOT_RUNNING,
        VFW_E_WRONG_STATE,
        VFW_E_START_TIME_AFTER_END,
        VFW_E_TYPE_NOT_ACCEPTED,
        VFW_E_SAMPLE_REJECTED,
        VFW_E_SAMPLE_REJECTED_EOS,
        VFW_E_DUPLICATE_NAME,
        VFW_S_DUPLICATE_NAME,
        VFW_E_TIMEOUT,
        VFW_E_INVALID_FILE_FORMAT,
        VFW_E_ENUM_OUT_OF_RANGE,
        VFW_E_CIRCULAR_GRAPH,
        VFW_S_STATE_INTERMEDIATE,
        VFW_E_UNKNOWN_FILE_TYPE,
        VFW_E_CANNOT_LOAD_SOURCE_FILTER,
        VFW_S_PARTIAL_RENDER,
        VFW_E_FILE_TOO_SHORT,
        VFW_E_INVALID_CLSID,
        VFW_E_INVALID_MEDIA_TYPE,
        VFW_E_SAMPLE_TIME_NOT_SET,
        VFW_E_MEDIA_TIME_NOT_SET,
        VFW_E_NO_TIME_FORMAT_SET,
        VFW_E_NOT_IN_GRAPH,
        VFW_E_BUFFER_UNDERFLOW,
        VFW_E_UNSUPPORTED_STREAM,
        VFW_S_NO_STOP_TIME,
        // The Win32 errors the layer reports, as HRESULTs.
        HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
        HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
        HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
        HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE),
        HRESULT_FROM_WIN32(ERROR_HANDLE_EOF),
        HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL),
        HRESULT_FROM_WIN32(ERROR_DISK_FULL),
        HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER),
        HRESULT_FROM_WIN32(ERROR_INVALID_NAME),
        HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
        HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
        HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES),
        HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK),
        HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE),
        HRESULT_FROM_WIN32(ERROR_GEN_FAILURE),
        HRESULT_FROM_WIN32(ERROR_BADDB),
        HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION),
        HRESULT_FROM_WIN32(ERROR_NOT_OWNER),
    };
    for (HRESULT hr : codes) {
        // The loop shares its assertions among all codes, so the trace is what tells which code,
        // in hex, a failure belongs to.
        SCOPED_TRACE(testing::Message() << std::hex << hr);
        wchar_t buf[160];
        DWORD n = AMGetErrorTextW(hr, buf, 160);
        // This has to come before the reads below: buf is uninitialized, and a call that returned
        // 0 need not have put a terminator in it.
        ASSERT_GT(n, 5u);
        // The returned count leaves out the terminator, and the text holds no embedded null.
        EXPECT_EQ(n, std::wcslen(buf));
        // A space is the lowest character accepted, so a trailing CR LF, as Windows system
        // messages usually carry, would fail.
        for (DWORD i = 0; i < n; ++i)
            EXPECT_GE(buf[i], L' ') << "one line, no control characters";
    }
}

TEST(ErrorText, UnknownCodesGiveNothingAndLongTextsAreCut)
{
    wchar_t buf[160] = L"untouched";
    // The severity bit is set and the facility is 4, the one the VFW_E_ codes use, so a known
    // facility alone must not yield a text.
    EXPECT_EQ(AMGetErrorTextW(static_cast<HRESULT>(0x8004FFFFu), buf, 160), 0u);
    // The severity bit is clear here, so an unknown success value gives 0 as well.
    EXPECT_EQ(AMGetErrorTextW(0x00001234, buf, 160), 0u);
    wchar_t small[8];
    // Eight elements hold seven characters and the terminator; the result counts what was written,
    // not the full length of the text.
    EXPECT_EQ(AMGetErrorTextW(E_FAIL, small, 8), 7u);
    EXPECT_EQ(small[7], L'\0');
    // E_FAIL has a text, as the calls above show, so the 0 here comes from the null buffer alone.
    EXPECT_EQ(AMGetErrorTextW(E_FAIL, nullptr, 8), 0u);
}

} // namespace
