// File Source (Async.) (CLSID_AsyncReader): a pull source over one plain file.
//
// Pins: one output pin, "Output", present from creation; it refuses to connect until Load has
// opened a file. Type: MEDIATYPE_Stream with the subtype given to Load (else GUID_NULL); it takes
// any MEDIATYPE_Stream type the downstream pin proposes or accepts. Transport: the pin's
// IAsyncReader, no samples pushed, no threads of its own; and IQevLendingReader, which lends
// spans of the views below in place of a copy.
//
// Reads copy out of read-only views of the file (a splitter's pins each read their own track's
// frames, in places far apart: no system call per frame, and no byte read twice into a window
// that another pin then throws away). A few views of 16 MiB are kept, the least recently used
// replaced, so what is mapped at once stays bounded; a view being copied from, or with a span
// lent out of it, is not replaced (a span within one view is lent; one across a view's edge is
// refused, to be copied).
// The view table has a small lock of its own, held only to find or map a view; where no view
// can be had, reads are pread at explicit offsets. So SyncRead, SyncReadAligned and Length take
// no filter lock: several threads may read at once, also from inside the downstream pin's
// ReceiveConnection while our Connect holds the filter lock. Another process may cut the file
// short while it is loaded: the views are guarded (win32/mapguard.h), a copy that met the cut is
// dropped and, from then on, every read is pread, which comes back short past the new end as a
// read of a cut file does. Request reads at once on the
// caller's thread and queues the finished sample for WaitForNext. A request covers
// [start/10^7, stop/10^7) (stop exclusive, as the platform defines it), cut to the sample size
// and to the end of the file.
//
// Owns: the file's descriptor from Load (a filter loads once; a second Load is E_UNEXPECTED) until
// the filter goes, and a reference to each finished Request's sample until WaitForNext hands it
// to the caller or EndFlush releases it.
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "com/builtin.h"
#include "com/comobject.h"
#include "dshow/basefilter.h"
#include "dshow/memallocator.h"
#include "dshow/posixfile.h"
#include "qev/dshowext.h"
#include "qev/shortlock.h"
#include "win32/mapguard.h"

namespace QevPlatform {
namespace {

constexpr LONGLONG kUnits = 10000000;

// The views of one file of a fixed size.
class FileViews {
public:
    FileViews() = default;
    FileViews(const FileViews&) = delete;
    FileViews& operator=(const FileViews&) = delete;
    ~FileViews()
    {
        for (View& v : m_views) {
            if (v.p)
                Unmap(v);
        }
    }

    // Copies n bytes at pos (all within the file's size) into p; false when a view cannot be
    // mapped or the file was cut short, `copied` saying how many bytes were copied before it.
    bool Copy(int fd, LONGLONG fileSize, LONGLONG pos, BYTE* p, size_t n, size_t& copied)
    {
        copied = 0;
        while (copied < n) {
            const LONGLONG base = pos - pos % kViewSize;
            View* v = Acquire(fd, fileSize, base);
            if (!v)
                return false;
            const size_t offset = static_cast<size_t>(pos - base);
            const size_t k = std::min(n - copied, v->size - offset);
            std::memcpy(p + copied, v->p + offset, k);
            const bool cut = MapGuard::IsCut(v->p);
            v->copies.fetch_sub(1, std::memory_order_release);
            if (cut) {
                m_cut.store(true, std::memory_order_relaxed); // what was copied may be zeros
                return false;
            }
            copied += k;
            pos += static_cast<LONGLONG>(k);
        }
        return true;
    }

    // The n bytes at pos (0 < n, pos + n within the file's size) where they lie in a view, the
    // view held (not replaced) until the token comes back through Return; null when the span
    // crosses a view's edge, no view can be mapped or the file was found cut.
    const BYTE* Lend(int fd, LONGLONG fileSize, LONGLONG pos, size_t n, void*& token)
    {
        token = nullptr;
        const LONGLONG base = pos - pos % kViewSize;
        if (pos - base + static_cast<LONGLONG>(n) > kViewSize)
            return nullptr;
        View* v = Acquire(fd, fileSize, base);
        if (!v)
            return nullptr;
        token = v;
        return v->p + (pos - base);
    }

    // A lent span back: false when its view met a cut of the file while it was out.
    bool Return(void* token)
    {
        View* v = static_cast<View*>(token);
        const bool cut = MapGuard::IsCut(v->p);
        v->copies.fetch_sub(1, std::memory_order_release);
        if (cut)
            m_cut.store(true, std::memory_order_relaxed);
        return !cut;
    }

private:
    static constexpr LONGLONG kViewSize = 16 * 1024 * 1024;
    static constexpr size_t kViews = 6;

    struct View {
        LONGLONG pos = -1; // a multiple of kViewSize; -1: none
        size_t size = 0;
        const BYTE* p = nullptr;
        unsigned long long used = 0;
        std::atomic<int> copies{0}; // copies under way and spans lent: not to be replaced
    };

    static void Unmap(View& v)
    {
        MapGuard::Unregister(v.p);
        ::munmap(const_cast<BYTE*>(v.p), v.size);
    }

    // The view starting at base, mapped if need be, with its copy count raised; null if none.
    // The view it replaces is unmapped after the table's lock goes: taking a large view's pages
    // down is slow, and the other threads' copies need the lock only to find their own views.
    View* Acquire(int fd, LONGLONG fileSize, LONGLONG base)
    {
        if (m_cut.load(std::memory_order_relaxed))
            return nullptr;
        View old;
        View* v = FindOrMap(fd, fileSize, base, old);
        if (old.p)
            Unmap(old);
        return v;
    }

    View* FindOrMap(int fd, LONGLONG fileSize, LONGLONG base, View& old)
    {
        std::lock_guard<ShortLock> g(m_lock);
        View* v = nullptr;
        for (View& w : m_views) {
            if (w.pos == base) {
                v = &w;
                break;
            }
        }
        if (!v) {
            for (View& w : m_views) {
                if (w.copies.load(std::memory_order_acquire) == 0 && (!v || w.used < v->used))
                    v = &w;
            }
            if (!v)
                return nullptr;
            if (v->p) {
                old.p = v->p;
                old.size = v->size;
                v->pos = -1;
                v->p = nullptr;
            }
            const auto size = static_cast<size_t>(std::min(kViewSize, fileSize - base));
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
            if (mapped == MAP_FAILED)
                return nullptr;
            if (!MapGuard::Register(mapped, size)) {
                ::munmap(mapped, size);
                return nullptr;
            }
            v->pos = base;
            v->size = size;
            v->p = static_cast<const BYTE*>(mapped);
        }
        v->used = ++m_clock;
        v->copies.fetch_add(1, std::memory_order_relaxed);
        return v;
    }

    ShortLock m_lock;
    View m_views[kViews];
    unsigned long long m_clock = 0;
    std::atomic<bool> m_cut{false}; // a view met a cut of the file: no more views
};

class AsyncReader;

class ReaderPin final : public BasePin, public IAsyncReader, public IQevLendingReader {
public:
    explicit ReaderPin(AsyncReader& filter);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return m_filter.AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_filter.Release(); }
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;

    // IAsyncReader
    STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                  IMemAllocator** ppActual) override;
    STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
    STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
    STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
    STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // IQevLendingReader
    STDMETHODIMP LendSpan(LONGLONG llPos, LONG cb, const BYTE** ppData, void** pToken) override;
    STDMETHODIMP ReturnSpan(void* token) override;

    void Inactive() override;

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* pmt) override;

private:
    HRESULT ReadSample(IMediaSample* pSample);

    AsyncReader& m_reader;
    struct Done {
        IMediaSample* sample; // counted
        DWORD_PTR user;
        HRESULT hr;
    };
    std::mutex m_reqLock;
    std::condition_variable m_reqCv;
    std::deque<Done> m_done;
    bool m_flushing = false;
};

class AsyncReader final : public BaseFilter, public IFileSourceFilter {
public:
    AsyncReader() : BaseFilter(CLSID_AsyncReader), m_pin(*this) {}
    ~AsyncReader() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override
    {
        if (!pszFileName)
            return E_POINTER;
        std::lock_guard lock(Lock());
        if (m_fd >= 0)
            return E_UNEXPECTED;
        std::string path = NarrowPath(pszFileName);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == ENOENT) {
                auto slash = path.find_last_of('/');
                std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
                struct stat st;
                if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
            }
            return HresultFromErrno(err);
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Directories, pipes and devices have no length to serve.
            ::close(fd);
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        m_fd = fd;
        m_size = st.st_size;
        m_name = pszFileName;
        m_subtype = pmt ? pmt->subtype : GUID_NULL;
        return S_OK;
    }
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override
    {
        if (!ppszFileName)
            return E_POINTER;
        *ppszFileName = nullptr;
        std::lock_guard lock(Lock());
        if (m_fd < 0)
            return S_FALSE;
        size_t bytes = (m_name.size() + 1) * sizeof(wchar_t);
        *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!*ppszFileName)
            return E_OUTOFMEMORY;
        std::memcpy(*ppszFileName, m_name.c_str(), bytes);
        if (pmt)
            StreamType(pmt);
        return S_OK;
    }

    void StreamType(AM_MEDIA_TYPE* pmt)
    {
        std::memset(pmt, 0, sizeof *pmt);
        pmt->majortype = MEDIATYPE_Stream;
        pmt->subtype = m_subtype;
        pmt->bFixedSizeSamples = TRUE;
        pmt->lSampleSize = 1;
        pmt->formattype = FORMAT_None;
    }
    // Valid for the filter's life once set: Load runs once.
    bool Loaded() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    LONGLONG Size() const { return m_size; }
    FileViews& Views() { return m_views; }

protected:
    int PinCount() override { return 1; }
    BasePin* GetPin(int) override { return &m_pin; }
    ULONG MiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override
    {
        return QueryOneExtraInterface(riid, IID_IFileSourceFilter, static_cast<IFileSourceFilter*>(this), ppv);
    }

private:
    ReaderPin m_pin;
    FileViews m_views; // of m_fd's file (a view stays valid once the descriptor closes)
    int m_fd = -1;
    LONGLONG m_size = 0;
    std::wstring m_name;
    GUID m_subtype = GUID_NULL;
};

ReaderPin::ReaderPin(AsyncReader& filter) : BasePin(filter, L"Output", PINDIR_OUTPUT), m_reader(filter) {}

STDMETHODIMP ReaderPin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IAsyncReader) {
        *ppv = static_cast<IAsyncReader*>(this);
        AddRef();
        return S_OK;
    }
    if (riid == IID_IQevLendingReader) {
        *ppv = static_cast<IQevLendingReader*>(this);
        AddRef();
        return S_OK;
    }
    return BasePin::QueryInterface(riid, ppv);
}

HRESULT ReaderPin::CheckMediaType(const AM_MEDIA_TYPE* pmt)
{
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT ReaderPin::GetMediaType(int i, AM_MEDIA_TYPE* pmt)
{
    if (i != 0 || !m_reader.Loaded())
        return S_FALSE;
    m_reader.StreamType(pmt);
    return S_OK;
}

// A partial type is completed with our own fields and tried first, so a caller's
// {stream, MPEG-2 program} reaches the downstream pin as it asked; then the base rules.
STDMETHODIMP ReaderPin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin)
        return E_POINTER;
    std::lock_guard lock(m_filter.Lock());
    if (!m_reader.Loaded())
        return E_UNEXPECTED;
    if (pmt && pmt->majortype != GUID_NULL && pmt->majortype != MEDIATYPE_Stream)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (pmt && (pmt->subtype != GUID_NULL || pmt->formattype != GUID_NULL) && SUCCEEDED(CheckCanConnect(pReceivePin))) {
        MediaType mt;
        m_reader.StreamType(&mt.Get());
        if (pmt->subtype != GUID_NULL)
            mt.Get().subtype = pmt->subtype;
        if (pmt->formattype != GUID_NULL) {
            MediaType given;
            if (FAILED(given.Set(pmt)))
                return E_OUTOFMEMORY;
            mt.Get().formattype = pmt->formattype;
            std::swap(mt.Get().cbFormat, given.Get().cbFormat);
            std::swap(mt.Get().pbFormat, given.Get().pbFormat);
        }
        if (SUCCEEDED(TryConnect(pReceivePin, &mt.Get())))
            return S_OK;
    }
    return BasePin::Connect(pReceivePin, pmt);
}

STDMETHODIMP ReaderPin::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                         IMemAllocator** ppActual)
{
    if (!pProps || !ppActual)
        return E_POINTER;
    *ppActual = nullptr;
    ALLOCATOR_PROPERTIES actual;
    if (pPreferred && SUCCEEDED(pPreferred->SetProperties(pProps, &actual))) {
        pPreferred->AddRef();
        *ppActual = pPreferred;
        return S_OK;
    }
    IMemAllocator* alloc = nullptr;
    HRESULT hr = CreateMemAllocator(&alloc);
    if (FAILED(hr))
        return hr;
    hr = alloc->SetProperties(pProps, &actual);
    if (FAILED(hr)) {
        alloc->Release();
        return hr;
    }
    *ppActual = alloc;
    return S_OK;
}

HRESULT ReaderPin::ReadSample(IMediaSample* pSample)
{
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT hr = pSample->GetTime(&start, &stop);
    if (FAILED(hr))
        return hr;
    if (start < 0 || stop < start)
        return E_INVALIDARG;
    LONGLONG pos = start / kUnits;
    LONGLONG len = stop / kUnits - pos;
    len = std::min<LONGLONG>(len, pSample->GetSize());
    BYTE* p = nullptr;
    hr = pSample->GetPointer(&p);
    if (FAILED(hr))
        return hr;
    if (len <= 0) {
        pSample->SetActualDataLength(0);
        return S_OK;
    }
    hr = SyncRead(pos, static_cast<LONG>(len), p);
    if (FAILED(hr)) {
        pSample->SetActualDataLength(0);
        return hr;
    }
    LONG got = static_cast<LONG>(std::min<LONGLONG>(len, m_reader.Size() - pos));
    pSample->SetActualDataLength(got);
    if (hr == S_FALSE) {
        // The sample ends early: its stop time says where.
        REFERENCE_TIME newStop = (pos + got) * kUnits;
        pSample->SetTime(&start, &newStop);
    }
    return hr;
}

STDMETHODIMP ReaderPin::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    if (!pSample)
        return E_POINTER;
    {
        std::lock_guard lock(m_reqLock);
        if (m_flushing)
            return VFW_E_WRONG_STATE;
    }
    HRESULT hr = ReadSample(pSample);
    std::lock_guard lock(m_reqLock);
    pSample->AddRef();
    m_done.push_back(Done{pSample, dwUser, hr});
    m_reqCv.notify_one();
    return S_OK;
}

// Waits (holding no filter lock) for a finished request, a flush, or the timeout.
STDMETHODIMP ReaderPin::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (!ppSample || !pdwUser)
        return E_POINTER;
    *ppSample = nullptr;
    *pdwUser = 0;
    std::unique_lock lock(m_reqLock);
    auto ready = [&] { return !m_done.empty() || m_flushing; };
    if (dwTimeout == INFINITE)
        m_reqCv.wait(lock, ready);
    else if (!m_reqCv.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready))
        return VFW_E_TIMEOUT;
    if (m_done.empty())
        return VFW_E_WRONG_STATE; // flushing, nothing left to hand back
    Done d = m_done.front();
    m_done.pop_front();
    *ppSample = d.sample; // the queue's reference goes to the caller
    *pdwUser = d.user;
    return m_flushing && SUCCEEDED(d.hr) ? VFW_E_WRONG_STATE : d.hr;
}

STDMETHODIMP ReaderPin::SyncReadAligned(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    return ReadSample(pSample);
}

STDMETHODIMP ReaderPin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    if (!pBuffer && lLength)
        return E_POINTER;
    if (llPosition < 0 || lLength < 0)
        return E_INVALIDARG;
    if (!m_reader.Loaded())
        return E_UNEXPECTED;
    if (lLength == 0)
        return S_OK;
    const LONGLONG size = m_reader.Size();
    if (llPosition >= size)
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    size_t want = static_cast<size_t>(std::min<LONGLONG>(lLength, size - llPosition));
    size_t done = 0;
    m_reader.Views().Copy(m_reader.Fd(), size, llPosition, pBuffer, want, done);
    while (done < want) {
        ssize_t r = ::pread(m_reader.Fd(), pBuffer + done, want - done, static_cast<off_t>(llPosition + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return HresultFromErrno(errno);
        }
        if (r == 0)
            break; // the file shrank under us
        done += static_cast<size_t>(r);
    }
    return done == static_cast<size_t>(lLength) ? S_OK : S_FALSE;
}

// A span within one view, of a file not found cut; anything else (past the end, across a view's
// edge, no view to be had) is S_FALSE, for SyncRead to serve.
STDMETHODIMP ReaderPin::LendSpan(LONGLONG llPos, LONG cb, const BYTE** ppData, void** pToken)
{
    if (!ppData || !pToken)
        return E_POINTER;
    *ppData = nullptr;
    *pToken = nullptr;
    if (llPos < 0 || cb < 0)
        return E_INVALIDARG;
    if (!m_reader.Loaded())
        return E_UNEXPECTED;
    if (cb == 0 || llPos > m_reader.Size() - cb)
        return S_FALSE;
    const BYTE* p = m_reader.Views().Lend(m_reader.Fd(), m_reader.Size(), llPos, static_cast<size_t>(cb), *pToken);
    if (!p)
        return S_FALSE;
    *ppData = p;
    return S_OK;
}

STDMETHODIMP ReaderPin::ReturnSpan(void* token)
{
    if (!token)
        return E_POINTER;
    return m_reader.Views().Return(token) ? S_OK : S_FALSE;
}

STDMETHODIMP ReaderPin::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    if (!pTotal || !pAvailable)
        return E_POINTER;
    if (!m_reader.Loaded())
        return E_UNEXPECTED;
    *pTotal = *pAvailable = m_reader.Size();
    return S_OK;
}

STDMETHODIMP ReaderPin::BeginFlush()
{
    std::lock_guard lock(m_reqLock);
    m_flushing = true;
    m_reqCv.notify_all();
    return S_OK;
}

STDMETHODIMP ReaderPin::EndFlush()
{
    std::deque<Done> left;
    {
        std::lock_guard lock(m_reqLock);
        m_flushing = false;
        left.swap(m_done);
    }
    // Requests nobody collected during the flush go back to their allocator.
    for (Done& d : left)
        d.sample->Release();
    return S_OK;
}

void ReaderPin::Inactive()
{
    BeginFlush();
    EndFlush();
}

HRESULT CreateAsyncReader(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<AsyncReader>(pUnkOuter, riid, ppv);
}

} // namespace
} // namespace QevPlatform

QEV_BUILTIN_CLASS(CLSID_AsyncReader, QevPlatform::CreateAsyncReader)
