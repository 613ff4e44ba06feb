#include "common/graphutil.h"

#include <cstdint>

#include "common/qevassert.h"

namespace GraphUtil {

namespace {

// Calls visit(pin) for each pin until it returns true; returns that pin, or empty.
template <class Visit> Qev::ComPtr<IPin> WalkPins(IBaseFilter* f, Visit visit)
{
    QEV_ASSERT(f);
    Qev::ComPtr<IEnumPins> pEnum;
    if (FAILED(f->EnumPins(&pEnum)) || !pEnum)
        return {};
    for (;;) {
        Qev::ComPtr<IPin> pin;
        if (pEnum->Next(1, &pin, nullptr) != S_OK)
            return {};
        QEV_ASSERT(pin);
        if (visit(pin.Get()))
            return pin;
    }
}

bool HasDirection(IPin* pin, PIN_DIRECTION wanted)
{
    PIN_DIRECTION dir;
    return SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted;
}

ULONG CountPins(IBaseFilter* f, int direction)
{
    ULONG n = 0;
    WalkPins(f, [&](IPin* pin) {
        if (direction < 0 || HasDirection(pin, static_cast<PIN_DIRECTION>(direction)))
            ++n;
        return false;
    });
    return n;
}

Qev::ComPtr<IPin> FindPin(IBaseFilter* f, PIN_DIRECTION dir, const GUID* majortype)
{
    return WalkPins(
        f, [&](IPin* pin) { return HasDirection(pin, dir) && (!majortype || OffersMajorType(pin, *majortype)); });
}

} // namespace

ULONG PinCount(IBaseFilter* f)
{
    return CountPins(f, -1);
}
ULONG InpinCount(IBaseFilter* f)
{
    return CountPins(f, PINDIR_INPUT);
}
ULONG OutpinCount(IBaseFilter* f)
{
    return CountPins(f, PINDIR_OUTPUT);
}

Qev::ComPtr<IPin> FindInpin(IBaseFilter* f)
{
    return FindPin(f, PINDIR_INPUT, nullptr);
}
Qev::ComPtr<IPin> FindOutpin(IBaseFilter* f)
{
    return FindPin(f, PINDIR_OUTPUT, nullptr);
}
Qev::ComPtr<IPin> FindInpinVideo(IBaseFilter* f)
{
    return FindPin(f, PINDIR_INPUT, &MEDIATYPE_Video);
}
Qev::ComPtr<IPin> FindInpinAudio(IBaseFilter* f)
{
    return FindPin(f, PINDIR_INPUT, &MEDIATYPE_Audio);
}
Qev::ComPtr<IPin> FindOutpinVideo(IBaseFilter* f)
{
    return FindPin(f, PINDIR_OUTPUT, &MEDIATYPE_Video);
}
Qev::ComPtr<IPin> FindOutpinAudio(IBaseFilter* f)
{
    return FindPin(f, PINDIR_OUTPUT, &MEDIATYPE_Audio);
}

bool OffersMajorType(IPin* pin, const GUID& majortype)
{
    QEV_ASSERT(pin);
    Qev::ComPtr<IEnumMediaTypes> pEnum;
    if (FAILED(pin->EnumMediaTypes(&pEnum)) || !pEnum)
        return false;
    for (;;) {
        AM_MEDIA_TYPE* pmt = nullptr;
        if (pEnum->Next(1, &pmt, nullptr) != S_OK)
            return false;
        QEV_ASSERT(pmt);
        const bool match = pmt->majortype == majortype;
        // The enumerator hands out task-allocated copies, format block included.
        CoTaskMemFree(pmt->pbFormat);
        pmt->pbFormat = nullptr;
        pmt->cbFormat = 0;
        CoTaskMemFree(pmt);
        if (match)
            return true;
    }
}

HRESULT ConnectFilters(IFilterGraph* pGraph, IBaseFilter* fOut, IBaseFilter* fIn, const AM_MEDIA_TYPE* pmt)
{
    QEV_ASSERT(pGraph && fOut && fIn);
    Qev::ComPtr<IPin> out = FindOutpin(fOut);
    if (!out)
        return E_FAIL;
    Qev::ComPtr<IPin> in = FindInpin(fIn);
    if (!in)
        return E_FAIL;
    return pGraph->ConnectDirect(out.Get(), in.Get(), pmt);
}

void PumpMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        QEV_ASSERT(msg.message != WM_QUIT);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void WriteErrorReport(std::wostream& out, HRESULT hr)
{
    WCHAR text[160] = {};
    DWORD n = AMGetErrorTextW(hr, text, 160);
    if (n > 159)
        n = 159;
    text[n] = L'\0';
    while (n > 0 && static_cast<unsigned>(text[n - 1]) < 32)
        text[--n] = L'\0';
    out << (n ? text : L"<notext>") << L" (0x" << std::hex << static_cast<std::uint32_t>(hr) << std::dec << L")"
        << std::endl;
}

HRESULT AbortResult(LONG_PTR param1)
{
    const HRESULT hr = static_cast<HRESULT>(param1);
    return SUCCEEDED(hr) ? E_FAIL : hr;
}

HRESULT TakeQueuedAbort(IMediaEvent* pEvent)
{
    QEV_ASSERT(pEvent);
    HRESULT failure = S_OK;
    LONG code;
    LONG_PTR param1, param2;
    while (pEvent->GetEvent(&code, &param1, &param2, 0) == S_OK) {
        pEvent->FreeEventParams(code, param1, param2);
        if (code == EC_ERRORABORT && SUCCEEDED(failure))
            failure = AbortResult(param1);
    }
    return failure;
}

} // namespace GraphUtil
