// File Writer (CLSID_FileWriter): the sink at the end of a conversion graph.
//
// Pins: one input pin, "in", taking MEDIATYPE_Stream. It offers IStream (the upstream muxer
// seeks, writes, reads back and resizes the file through it) and IMemInputPin (samples are
// appended at the stream's position). IFileSinkFilter::SetFileName creates or truncates the file
// at once, so a bad path fails there with its Win32 error. Threads: the stream's writer thread
// (see filestream.h), which puts full write-back buffers on disk while the muxer fills the next.
//
// Life of the file: leaving Stopped starts it afresh at size 0 with the write-back buffer on.
// Stop flushes and turns the buffer off but keeps the file open and the stream working, because
// the graph stops downstream filters first and the muxer finishes its file during its own Stop.
// The file is closed when the input disconnects, when the filter goes, or at the next
// SetFileName. Write errors stick in the stream (see filestream.h), so the call that met one, or
// the first later call, EndOfStream included, returns it. EndOfStream flushes; on success it
// sends EC_COMPLETE, on failure EC_ERRORABORT with the error (the graph must not wait for a
// completion that will never come, nor take a lost write for one).
//
// Owns: the FileStream over the open file (descriptor and write-back buffer). The pin's IStream
// calls take a counted reference to it under a lock of its own, never the filter lock, so a
// muxer finishing its file from inside its own Stop never waits on this filter's state change.
#include "com/builtin.h"
#include "com/comobject.h"
#include "dshow/basefilter.h"
#include "dshow/filestream.h"

namespace QevPlatform {
namespace {

class FileWriter;

class WriterPin final : public BaseInputPin, public IStream, public IQevSharedWrite {
public:
    explicit WriterPin(FileWriter& filter);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return m_filter.AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_filter.Release(); }

    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;

    // IStream, forwarded to the open file
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override;
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD grfCommitFlags) override;
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
    // IQevSharedWrite, forwarded to the open file
    STDMETHODIMP WriteShared(const void* pv, ULONG cb, void (*release)(void*), void* context,
                             ULONG* pcbWritten) override;

protected:
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* pmt) override
    {
        return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
    }
    void BreakConnect() override;

private:
    ComRef<FileStream> Stream();
    FileWriter& m_writer;
};

class FileWriter final : public BaseFilter, public IFileSinkFilter {
public:
    FileWriter() : BaseFilter(CLSID_FileWriter), m_pin(*this) {}
    ~FileWriter() override { CloseFile(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return BaseFilter::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return BaseFilter::Release(); }

    STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) override
    {
        if (!pszFileName)
            return E_POINTER;
        std::lock_guard lock(Lock());
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        CloseFile();
        FileStream* s = nullptr;
        HRESULT hr = FileStream::Create(pszFileName, &s);
        if (FAILED(hr))
            return hr;
        std::lock_guard sl(m_streamLock);
        m_stream = ComRef<FileStream>::Attach(s);
        m_name = pszFileName;
        return S_OK;
    }
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override
    {
        if (!ppszFileName)
            return E_POINTER;
        *ppszFileName = nullptr;
        std::lock_guard lock(Lock());
        if (m_name.empty())
            return S_FALSE;
        size_t bytes = (m_name.size() + 1) * sizeof(wchar_t);
        *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!*ppszFileName)
            return E_OUTOFMEMORY;
        std::memcpy(*ppszFileName, m_name.c_str(), bytes);
        if (pmt) {
            std::memset(pmt, 0, sizeof *pmt);
            pmt->majortype = MEDIATYPE_Stream;
            pmt->formattype = FORMAT_None;
        }
        return S_OK;
    }

    ComRef<FileStream> Stream()
    {
        std::lock_guard sl(m_streamLock);
        return m_stream;
    }
    // Closes the file; the stream object stays for whoever holds it, failing with E_UNEXPECTED.
    void CloseFile()
    {
        ComRef<FileStream> s;
        {
            std::lock_guard sl(m_streamLock);
            s = std::move(m_stream);
        }
        if (s)
            s->Close();
    }

protected:
    int PinCount() override { return 1; }
    BasePin* GetPin(int) override { return &m_pin; }
    ULONG MiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
    HRESULT QueryExtraInterface(REFIID riid, void** ppv) override
    {
        return QueryOneExtraInterface(riid, IID_IFileSinkFilter, static_cast<IFileSinkFilter*>(this), ppv);
    }
    HRESULT OnActive() override
    {
        ComRef<FileStream> s = Stream();
        if (!s)
            return m_pin.IsConnected() ? E_UNEXPECTED : S_OK; // connected but nowhere to write
        HRESULT hr = s->Restart();
        if (SUCCEEDED(hr))
            hr = s->SetBuffered(true);
        return hr;
    }
    HRESULT OnRun(REFERENCE_TIME) override
    {
        // Nothing will ever arrive on an unconnected input: complete at once.
        if (!m_pin.IsConnected())
            NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
        return S_OK;
    }
    void OnStop() override
    {
        // The buffer goes; an error it meets sticks and is returned by the stream's next call.
        if (ComRef<FileStream> s = Stream())
            s->SetBuffered(false);
    }

private:
    WriterPin m_pin;
    std::mutex m_streamLock; // m_stream only; never held while calling out
    ComRef<FileStream> m_stream;
    std::wstring m_name;
};

WriterPin::WriterPin(FileWriter& filter) : BaseInputPin(filter, L"in"), m_writer(filter) {}

STDMETHODIMP WriterPin::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IStream || riid == IID_ISequentialStream) {
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    if (riid == IID_IQevSharedWrite) {
        *ppv = static_cast<IQevSharedWrite*>(this);
        AddRef();
        return S_OK;
    }
    return BaseInputPin::QueryInterface(riid, ppv);
}

ComRef<FileStream> WriterPin::Stream()
{
    return m_writer.Stream();
}

void WriterPin::BreakConnect()
{
    BaseInputPin::BreakConnect();
    m_writer.CloseFile();
}

STDMETHODIMP WriterPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CheckStreaming(pSample);
    if (hr != S_OK)
        return hr;
    ComRef<FileStream> s = Stream();
    if (!s)
        return E_UNEXPECTED;
    BYTE* p = nullptr;
    hr = pSample->GetPointer(&p);
    if (FAILED(hr))
        return hr;
    LONG n = pSample->GetActualDataLength();
    ULONG written = 0;
    return n > 0 ? s->Write(p, static_cast<ULONG>(n), &written) : S_OK;
}

STDMETHODIMP WriterPin::EndOfStream()
{
    HRESULT hr = BaseInputPin::EndOfStream();
    if (hr != S_OK)
        return hr;
    ComRef<FileStream> s = Stream();
    hr = s ? s->Flush() : E_UNEXPECTED;
    if (SUCCEEDED(hr))
        m_filter.NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&m_filter)));
    else
        m_filter.NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
}

STDMETHODIMP WriterPin::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    ComRef<FileStream> s = Stream();
    return s ? s->Read(pv, cb, pcbRead) : E_UNEXPECTED;
}

STDMETHODIMP WriterPin::Write(const void* pv, ULONG cb, ULONG* pcbWritten)
{
    ComRef<FileStream> s = Stream();
    if (!s) {
        if (pcbWritten)
            *pcbWritten = 0;
        return E_UNEXPECTED;
    }
    return s->Write(pv, cb, pcbWritten);
}

STDMETHODIMP WriterPin::WriteShared(const void* pv, ULONG cb, void (*release)(void*), void* context,
                                    ULONG* pcbWritten)
{
    ComRef<FileStream> s = Stream();
    if (!s) {
        if (pcbWritten)
            *pcbWritten = 0;
        if (release)
            release(context);
        return E_UNEXPECTED;
    }
    return s->WriteShared(pv, cb, release, context, pcbWritten);
}

STDMETHODIMP WriterPin::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition)
{
    ComRef<FileStream> s = Stream();
    return s ? s->Seek(dlibMove, dwOrigin, plibNewPosition) : E_UNEXPECTED;
}

STDMETHODIMP WriterPin::SetSize(ULARGE_INTEGER libNewSize)
{
    ComRef<FileStream> s = Stream();
    return s ? s->SetSize(libNewSize) : E_UNEXPECTED;
}

STDMETHODIMP WriterPin::Commit(DWORD grfCommitFlags)
{
    ComRef<FileStream> s = Stream();
    return s ? s->Commit(grfCommitFlags) : E_UNEXPECTED;
}

STDMETHODIMP WriterPin::Stat(STATSTG* pstatstg, DWORD grfStatFlag)
{
    ComRef<FileStream> s = Stream();
    return s ? s->Stat(pstatstg, grfStatFlag) : E_UNEXPECTED;
}

HRESULT CreateFileWriter(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    return CreateComObject<FileWriter>(pUnkOuter, riid, ppv);
}

} // namespace
} // namespace QevPlatform

QEV_BUILTIN_CLASS(CLSID_FileWriter, QevPlatform::CreateFileWriter)
