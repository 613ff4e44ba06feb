// AMGetErrorTextW: a one-line English text, in our own words, for every HRESULT the system and
// the platform layer return, including the HRESULT_FROM_WIN32 forms of the Win32 errors the
// layer reports. Unknown codes give 0, so callers can print their own placeholder.
#include <cwchar>

#include "qev/dshow.h"

namespace {

// Looks an HRESULT up in a constant table and copies the matching text, cut to fit, into the
// caller's buffer. The exported function asks Find for the text and does the copying itself; Find
// scans the table from the top and answers null when no key is equal. Win32 errors are keyed by
// their HRESULT form, so one plain comparison serves every entry. Nothing here changes at run
// time, so calls on several threads need no lock as long as each has its own buffer.
struct ErrorText {
    // Compared as a whole, severity bit included: VFW_E_DUPLICATE_NAME and VFW_S_DUPLICATE_NAME
    // are separate keys with separate texts.
    HRESULT hr;
    // Points to a string literal, which lives as long as the program, so Find can return it
    // without a copy and nobody frees it.
    const wchar_t* text;
};

// Shortens the Win32 rows of the table; being constexpr, it can be evaluated while compiling.
constexpr HRESULT W(DWORD e)
{
    // Puts the error number under the Win32 facility with the failure bit set:
    // ERROR_FILE_NOT_FOUND, which is 2, becomes 0x80070002.
    return HRESULT_FROM_WIN32(e);
}

// The rows need no sorting, and the loop in Find takes the count from the array itself, so a new
// row can go anywhere. Keys should stay distinct: the first match wins, and a second row with the
// same code would never be reached. Before adding a Win32 error, check that its HRESULT form is
// not already listed under an E_ name.
const ErrorText kTexts[] = {
    {S_OK, L"The operation succeeded."},
    {S_FALSE, L"The operation succeeded with a partial or negative result."},
    {E_UNEXPECTED, L"The call was unexpected in the object's current state."},
    {E_NOTIMPL, L"The operation is not implemented."},
    {E_NOINTERFACE, L"The object does not offer the requested interface."},
    {E_POINTER, L"A required pointer argument is null."},
    {E_ABORT, L"The operation was aborted."},
    {E_FAIL, L"The operation failed for an unspecified reason."},
    {E_ACCESSDENIED, L"Access is denied."},
    {E_HANDLE, L"The handle is not valid."},
    {E_OUTOFMEMORY, L"There is not enough memory to complete the operation."},
    {E_INVALIDARG, L"One or more arguments are not valid."},
    {CLASS_E_NOAGGREGATION, L"This class cannot be created as part of an aggregate."},
    {CLASS_E_CLASSNOTAVAILABLE, L"The module does not provide the requested class."},
    {REGDB_E_CLASSNOTREG, L"The class is not registered."},
    {CO_E_NOTINITIALIZED, L"COM has not been initialised on this thread."},
    {CO_E_CLASSSTRING, L"The class name or ProgID is not valid or not registered."},
    {RPC_S_CALLPENDING, L"The wait timed out before the call completed."},

    {VFW_E_INVALIDMEDIATYPE, L"The media type is not valid."},
    {VFW_E_INVALIDSUBTYPE, L"The media subtype is not valid."},
    {VFW_E_ALREADY_CONNECTED, L"The pin is already connected."},
    {VFW_E_FILTER_ACTIVE, L"The operation cannot be done while the filter is active."},
    {VFW_E_NO_TYPES, L"The pin offers no media types."},
    {VFW_E_NO_ACCEPTABLE_TYPES, L"The two pins have no media type in common."},
    {VFW_E_INVALID_DIRECTION, L"The two pins have the same direction."},
    {VFW_E_NOT_CONNECTED, L"The pin is not connected."},
    {VFW_E_NO_ALLOCATOR, L"No sample buffer allocator is available."},
    {VFW_E_RUNTIME_ERROR, L"A run-time error occurred."},
    {VFW_E_BUFFER_NOTSET, L"No buffer space has been set."},
    {VFW_E_BUFFER_OVERFLOW, L"The buffer is not big enough."},
    {VFW_E_BADALIGN, L"The buffer alignment is not valid."},
    {VFW_E_ALREADY_COMMITTED, L"The allocator cannot be changed while it is committed."},
    {VFW_E_BUFFERS_OUTSTANDING, L"Buffers from the allocator are still in use."},
    {VFW_E_NOT_COMMITTED, L"The allocator is not committed."},
    {VFW_E_SIZENOTSET, L"The allocator's buffer size has not been set."},
    {VFW_E_NO_CLOCK, L"No reference clock is set."},
    {VFW_E_NO_SINK, L"No event sink is set."},
    {VFW_E_NO_INTERFACE, L"A required interface is not supported."},
    {VFW_E_NOT_FOUND, L"The object or name was not found."},
    {VFW_E_CANNOT_CONNECT, L"No combination of filters could make the connection."},
    {VFW_E_CANNOT_RENDER, L"No combination of filters could render the stream."},
    {VFW_E_STATE_CHANGED, L"The filter's state changed during the operation."},
    {VFW_E_NOT_STOPPED, L"The filter must be stopped for this operation."},
    {VFW_E_NOT_PAUSED, L"The filter must be paused for this operation."},
    {VFW_E_NOT_RUNNING, L"The filter must be running for this operation."},
    {VFW_E_WRONG_STATE, L"The operation is not allowed in the filter's current state."},
    {VFW_E_START_TIME_AFTER_END, L"The start time is after the end time."},
    {VFW_E_TYPE_NOT_ACCEPTED, L"The pin does not accept this media type."},
    {VFW_E_SAMPLE_REJECTED, L"The sample was rejected because the pin is not streaming."},
    {VFW_E_SAMPLE_REJECTED_EOS, L"The sample was rejected because the stream has ended."},
    {VFW_E_DUPLICATE_NAME, L"A filter with this name is already in the graph."},
    {VFW_S_DUPLICATE_NAME, L"The filter was added under a modified name, the given one being in use."},
    {VFW_E_TIMEOUT, L"The operation timed out."},
    {VFW_E_INVALID_FILE_FORMAT, L"The file format is not valid."},
    {VFW_E_ENUM_OUT_OF_RANGE, L"The enumeration is out of range."},
    {VFW_E_CIRCULAR_GRAPH, L"The connection would make the filter graph circular."},
    {VFW_S_STATE_INTERMEDIATE, L"The state change has not completed yet."},
    {VFW_E_UNKNOWN_FILE_TYPE, L"The media type of this file is not recognised."},
    {VFW_E_CANNOT_LOAD_SOURCE_FILTER, L"The source filter for this file could not be loaded."},
    {VFW_S_PARTIAL_RENDER, L"Some of the streams could not be rendered."},
    {VFW_E_NO_AUDIO_HARDWARE, L"No sound device could be opened."},
    {VFW_S_VIDEO_NOT_RENDERED, L"The video stream goes to no display: it plays without picture."},
    {VFW_S_AUDIO_NOT_RENDERED, L"The audio stream goes to no sound device: it plays without sound."},
    {VFW_E_FILE_TOO_SHORT, L"The file is shorter than its contents require."},
    {VFW_E_INVALID_CLSID, L"The class identifier is not valid."},
    {VFW_E_INVALID_MEDIA_TYPE, L"The media type is not valid for this operation."},
    {VFW_E_SAMPLE_TIME_NOT_SET, L"The sample has no time stamp."},
    {VFW_E_MEDIA_TIME_NOT_SET, L"The sample has no media time."},
    {VFW_E_NO_TIME_FORMAT_SET, L"No time format has been set."},
    {VFW_E_NOT_IN_GRAPH, L"The filter is not in a filter graph."},
    {VFW_E_BUFFER_UNDERFLOW, L"The data needed is not available yet."},
    {VFW_E_UNSUPPORTED_STREAM, L"The stream is not supported."},
    {VFW_S_NO_STOP_TIME, L"The sample has a start time but no stop time."},

    {W(ERROR_FILE_NOT_FOUND), L"The file was not found."},
    {W(ERROR_PATH_NOT_FOUND), L"The path was not found."},
    {W(ERROR_TOO_MANY_OPEN_FILES), L"Too many files are open."},
    {W(ERROR_NOT_ENOUGH_MEMORY), L"There is not enough memory for this command."},
    {W(ERROR_NO_MORE_FILES), L"There are no more files."},
    {W(ERROR_WRITE_FAULT), L"The device could not be written."},
    {W(ERROR_READ_FAULT), L"The device could not be read."},
    {W(ERROR_GEN_FAILURE), L"A device attached to the system is not working."},
    {W(ERROR_SHARING_VIOLATION), L"The file is in use by another process."},
    {W(ERROR_HANDLE_EOF), L"The end of the file was reached."},
    {W(ERROR_HANDLE_DISK_FULL), L"The disk is full."},
    {W(ERROR_FILE_EXISTS), L"The file exists."},
    {W(ERROR_NOT_SAME_DEVICE), L"The file cannot be moved to a different disk drive."},
    {W(ERROR_DISK_FULL), L"There is not enough space on the disk."},
    {W(ERROR_INSUFFICIENT_BUFFER), L"The data area passed is too small."},
    {W(ERROR_INVALID_NAME), L"The file name, folder name or volume label syntax is incorrect."},
    {W(ERROR_MOD_NOT_FOUND), L"The module could not be loaded."},
    {W(ERROR_PROC_NOT_FOUND), L"The module does not export the required entry point."},
    {W(ERROR_NEGATIVE_SEEK), L"The seek would move before the start of the file."},
    {W(ERROR_FILE_INVALID), L"The volume for a file has been externally altered so that the opened file is no longer valid."},
    {W(ERROR_MAPPED_ALIGNMENT), L"The base address or the file offset specified does not have the proper alignment."},
    {W(ERROR_INVALID_ADDRESS), L"Attempt to access invalid address."},
    {W(ERROR_FILENAME_EXCED_RANGE), L"The file name is too long."},
    {W(ERROR_ALREADY_EXISTS), L"The file cannot be created because it already exists."},
    {W(ERROR_MORE_DATA), L"More data is available."},
    {W(ERROR_NO_MORE_ITEMS), L"There are no more items."},
    {W(ERROR_DIRECTORY), L"The directory name is not valid."},
    {W(ERROR_NOT_OWNER), L"The caller does not own the mutex it tried to release."},
    {W(ERROR_BADDB), L"The registry file is damaged."},
    {W(ERROR_BADKEY), L"The registry key is not valid."},
    {W(ERROR_CANTREAD), L"The registry could not be read."},
    {W(ERROR_CANTWRITE), L"The registry could not be written."},
    {W(ERROR_KEY_DELETED), L"The registry key has been deleted."},
};

// E_ACCESSDENIED, E_HANDLE, E_OUTOFMEMORY and E_INVALIDARG are themselves the HRESULT_FROM_WIN32
// forms of ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_OUTOFMEMORY and
// ERROR_INVALID_PARAMETER, so those errors have their text above.
const wchar_t* Find(HRESULT hr)
{
    // Matches the exact value only. A raw Win32 error number is not converted first: 2 finds
    // nothing, while 0x80070002 finds the text for a missing file. Raw 0 and 1 match S_OK and
    // S_FALSE.
    for (const ErrorText& e : kTexts)
        if (e.hr == hr)
            return e.text;
    // Null marks an unlisted code; AMGetErrorTextW turns it into a return of 0.
    return nullptr;
}

} // namespace

// MaxLen counts wide characters, not bytes, and includes the terminating null. The result is the
// number of characters stored before that null.
DWORD AMGetErrorTextW(HRESULT hr, LPWSTR pbuffer, DWORD MaxLen)
{
    const wchar_t* text = Find(hr);
    // Must come before the subtraction below: MaxLen is unsigned, so 0 - 1 would wrap to
    // 4294967295 and the limit would no longer hold. On this path the buffer is left untouched, so
    // a caller must look at the result before reading it.
    if (!text || !pbuffer || MaxLen == 0)
        return 0;
    size_t n = std::wcslen(text);
    // Keeps one place for the null. The text for E_ABORT has 26 characters: with MaxLen 10, n
    // becomes 9 and the caller gets "The opera"; with MaxLen 27 it fits whole. A cut is not
    // reported, and a result of MaxLen - 1 can mean either a cut or an exact fit.
    if (n > MaxLen - 1)
        n = MaxLen - 1;
    // Takes its count in wide characters and copies no terminator, so the null has to be stored
    // separately.
    std::wmemcpy(pbuffer, text, n);
    // n is at most MaxLen - 1 here, so this stays inside the buffer. With MaxLen 1 it is the only
    // character written, and the result is 0 even though the code is known.
    pbuffer[n] = 0;
    // The cast loses nothing, since n is below MaxLen, itself a DWORD.
    return static_cast<DWORD>(n);
}
