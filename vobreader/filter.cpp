/*
 * Implements the COM shell of the source filter: identity and lifetime, graph state, loading a
 * file, and handing out its name and notes. Reference counting goes through m_pOuter, which is the
 * aggregating object or, without one, the embedded m_nondelegating; when that inner count falls to
 * zero the filter is deleted. Methods that read or change mutable state first seize a Lock and
 * give up if that fails. Load opens the parts first and derives the other members from the
 * accepted path, which GetCurFile and the title functions rely on.
 */
#include "vobreader/filter.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "common/cenumpins.h"
#include "common/classids.h"
#include "common/qevassert.h"

namespace Spindra {

HRESULT Filter::Lock::Seize(Filter* pFilter)
{
    QEV_ASSERT(!m_hMutex);
    DWORD index = 0;
    HRESULT hr = CoWaitForMultipleHandles(0, 5000, 1, &pFilter->m_hMutex, &index);
    // RPC_S_CALLPENDING is itself a failure code, so it is tested before FAILED; GetState depends
    // on the translated value.
    if (hr == RPC_S_CALLPENDING)
        return VFW_E_TIMEOUT;
    if (FAILED(hr))
        return hr;
    QEV_ASSERT(index == 0);
    // Set only after a successful wait, so the destructor never releases a mutex this object does
    // not own.
    m_hMutex = pFilter->m_hMutex;
    return S_OK;
}

// Clearing the handle lets a caller release early: the destructor's later call then does nothing.
void Filter::Lock::Release()
{
    if (m_hMutex) {
        const BOOL b = ReleaseMutex(m_hMutex);
        QEV_ASSERT(b);
        m_hMutex = nullptr;
    }
}

HRESULT Filter::CreateInstance(IClassFactory* pFactory, IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // An aggregating object needs the nondelegating IUnknown to control the filter's lifetime; any
    // other interface would count on the outer object itself.
    if (pUnkOuter && riid != IID_IUnknown)
        return E_INVALIDARG;
    Filter* p = new (std::nothrow) Filter(pFactory, pUnkOuter);
    if (!p)
        return E_OUTOFMEMORY;
    // The count starts at 0 and a successful query makes it 1, the caller's reference. After a
    // failure it is still 0 and no Release will follow, hence the direct delete.
    HRESULT hr = p->m_nondelegating.QueryInterface(riid, ppv);
    if (FAILED(hr))
        delete p;
    return hr;
}

// The outer unknown is kept without a reference, because it owns this object and counting it would
// form a cycle.
Filter::Filter(IClassFactory* pFactory, IUnknown* pUnkOuter)
    : m_serverLock(pFactory), m_nondelegating(this), m_pOuter(pUnkOuter ? pUnkOuter : &m_nondelegating), m_info{},
      m_hMutex(CreateMutexW(nullptr, FALSE, nullptr)), m_outpin(this)
{
    QEV_ASSERT(m_hMutex);
}

// This body runs before the members are destroyed, so the destructors of m_outpin and m_files
// cannot use the lock.
Filter::~Filter()
{
    CloseHandle(m_hMutex);
}

HRESULT Filter::nondelegating_t::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown)
        *ppv = static_cast<IUnknown*>(this);
    else if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
        *ppv = static_cast<IBaseFilter*>(m_pFilter);
    else if (riid == IID_IFileSourceFilter)
        *ppv = static_cast<IFileSourceFilter*>(m_pFilter);
    else if (riid == IID_IQevDiscInfo)
        *ppv = static_cast<IQevDiscInfo*>(m_pFilter);
    else if (riid == IID_IQevNotes)
        *ppv = static_cast<IQevNotes*>(m_pFilter);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Counting through the returned pointer picks the right counter: IUnknown counts here, the
    // filter's interfaces count on m_pOuter.
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

ULONG Filter::nondelegating_t::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG Filter::nondelegating_t::Release()
{
    // The result is kept in a local because m_cRef lies inside the filter and is gone after the
    // delete.
    const LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0)
        delete m_pFilter;
    return static_cast<ULONG>(n);
}

HRESULT Filter::QueryInterface(REFIID riid, void** ppv)
{
    return m_pOuter->QueryInterface(riid, ppv);
}
ULONG Filter::AddRef()
{
    return m_pOuter->AddRef();
}
ULONG Filter::Release()
{
    return m_pOuter->Release();
}

HRESULT Filter::GetClassID(CLSID* pClsID)
{
    if (!pClsID)
        return E_POINTER;
    *pClsID = CLSID_Spindra;
    return S_OK;
}

HRESULT Filter::Stop()
{
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    m_state = State_Stopped;
    return S_OK;
}

HRESULT Filter::Pause()
{
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    m_state = State_Paused;
    return S_OK;
}

HRESULT Filter::Run(REFERENCE_TIME tStart)
{
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    m_start = tStart;
    m_state = State_Running;
    return S_OK;
}

// The caller's timeout is not used; the wait is the lock's own. A lock still busy after it gives
// VFW_S_STATE_INTERMEDIATE, which is a success code.
HRESULT Filter::GetState(DWORD, FILTER_STATE* pState)
{
    if (!pState)
        return E_POINTER;
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (hr == VFW_E_TIMEOUT)
        return VFW_S_STATE_INTERMEDIATE;
    if (FAILED(hr))
        return hr;
    *pState = m_state;
    return S_OK;
}

HRESULT Filter::SetSyncSource(IReferenceClock* pClock)
{
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    Qev::ComPtr<IReferenceClock>(pClock).CopyTo(m_clock.GetAddressOf());
    return S_OK;
}

HRESULT Filter::GetSyncSource(IReferenceClock** ppClock)
{
    if (!ppClock)
        return E_POINTER;
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    m_clock.CopyTo(ppClock);
    return S_OK;
}

HRESULT Filter::EnumPins(IEnumPins** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    IPin* pins[] = {static_cast<IPin*>(&m_outpin)};
    return CEnumPins::Create(pins, 1, ppEnum);
}

// Needs no lock: it uses only the constant pin name, compared case-sensitively, and the address of
// the embedded pin.
HRESULT Filter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (!Id || !ppPin)
        return E_POINTER;
    if (std::wcscmp(Id, Pin::s_id) != 0) {
        *ppPin = nullptr;
        return VFW_E_NOT_FOUND;
    }
    *ppPin = static_cast<IPin*>(&m_outpin);
    (*ppPin)->AddRef();
    return S_OK;
}

HRESULT Filter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    *pInfo = m_info;
    // The stored graph pointer is uncounted, but the copy handed out needs a reference, which the
    // caller releases.
    if (pInfo->pGraph)
        pInfo->pGraph->AddRef();
    return S_OK;
}

HRESULT Filter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    // Not counted: the graph holds the filter, not the other way round.
    m_info.pGraph = pGraph;
    m_info.achName[0] = L'\0';
    if (pName) {
        // wcsncpy writes no terminator when the name fills the given length, so the last element
        // is set by hand.
        std::wcsncpy(m_info.achName, pName, MAX_FILTER_NAME - 1);
        m_info.achName[MAX_FILTER_NAME - 1] = L'\0';
    }
    return S_OK;
}

HRESULT Filter::QueryVendorInfo(LPWSTR* pVendorInfo)
{
    if (!pVendorInfo)
        return E_POINTER;
    *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT Filter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*)
{
    if (!pszFileName)
        return E_INVALIDARG;
    std::wstring path;
    std::size_t filePart;
    // Resolved before the lock is taken, since it works on locals only.
    HRESULT hr = VobFileSet::FullPath(pszFileName, path, filePart);
    if (FAILED(hr))
        return hr;
    Lock lock;
    hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    hr = m_files.Load(path, filePart);
    if (FAILED(hr))
        return hr;
    // Keeps the name as the caller gave it, not the full path, for GetCurFile.
    m_curFile = pszFileName;
    // The name passed the set's checks: VTS_, the title-set digits, '_', the part, extension.
    const std::size_t digits = filePart + 4;
    // For C:\DVD\VTS_03_2.VOB filePart is 7, digits 11 and underscore 13, so the number becomes 3.
    // Searching from digits skips the underscore after VTS.
    const std::size_t underscore = path.find(L'_', digits);
    QEV_ASSERT(underscore != std::wstring::npos);
    m_titleSet = 0;
    // The limit of 1000 keeps a long run of digits from overflowing: the value can reach 9999 at
    // most.
    for (std::size_t i = digits; i < underscore && m_titleSet < 1000; ++i)
        m_titleSet = m_titleSet * 10 + (path[i] - L'0');
    m_setPrefix = path.substr(0, digits);
    // Prefix, a set number and this suffix name the first part of a set: here C:\DVD\VTS_ and
    // _1.VOB.
    m_setSuffix = L"_1" + path.substr(path.rfind(L'.'));
    // The result is ignored on purpose: a set without readable information files still loads.
    m_ifo.Read(Utf8(path.substr(0, filePart)), m_titleSet);
    return S_OK;
}

std::string Filter::Utf8(const std::wstring& w)
{
    // With length -1 the count includes the terminator, which the resize below drops: an empty
    // string gives 1 and ends at 0. A failed conversion yields an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(n - 1));
    return s;
}

HRESULT Filter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt)
{
    if (pmt)
        std::memset(pmt, 0, sizeof *pmt);
    if (!ppszFileName)
        return E_POINTER;
    *ppszFileName = nullptr;
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    if (!m_files.Loaded())
        return S_FALSE;
    // One extra character carries the terminator. The caller frees the block with CoTaskMemFree.
    const std::size_t bytes = (m_curFile.size() + 1) * sizeof(WCHAR);
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!p)
        return E_OUTOFMEMORY;
    std::memcpy(p, m_curFile.c_str(), bytes);
    *ppszFileName = p;
    return S_OK;
}

// Callers count index up from 0 until S_FALSE. Loaded is not consulted, so notes can be read after
// a failed Load too; a negative stored time is reported as QEV_NOTE_NO_TIME.
HRESULT Filter::GetNote(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText)
{
    if (!pTime || !ppText)
        return E_POINTER;
    *ppText = nullptr;
    *pTime = QEV_NOTE_NO_TIME;
    Lock lock;
    HRESULT hr = lock.Seize(this);
    if (FAILED(hr))
        return hr;
    const auto& notes = m_files.Notes();
    if (index >= notes.size())
        return S_FALSE;
    const std::wstring& text = notes[index].text;
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!p)
        return E_OUTOFMEMORY;
    std::memcpy(p, text.c_str(), bytes);
    *ppText = p;
    *pTime = notes[index].time < 0 ? QEV_NOTE_NO_TIME : notes[index].time;
    return S_OK;
}

} // namespace Spindra
