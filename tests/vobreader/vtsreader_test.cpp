// The Spindra module and its reader filter, loaded the way the COM runtime loads it, over
// temporary part files: the filter's interfaces, the pin's connection rules, the IAsyncReader
// request, read and flush rules, the allocator set-up, the lock timeout and registration.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/classids.h"
#include "common/comptr.h"
#include "qev/dshow.h"
#include "testsupport.h"

namespace {

using Qev::ComPtr;

// Sample times carry byte positions, each multiplied by this factor: byte 2048 is the time
// 20480000000. A time that is not a whole multiple names no byte.
constexpr LONGLONG kUnit = 10000000;

using QevTest::Wide;

// The part number shifts the whole pattern and the i >> 8 term shifts it again every 256 bytes, so
// bytes from the wrong part or from a block further on do not match. Byte 0 is 37 in part 1 and 74
// in part 2; byte 256 of part 1 is 38, not 37 again.
BYTE PartByte(int part, LONGLONG i)
{
    return static_cast<BYTE>(part * 37 + i * 7 + (i >> 8));
}

// A pin that accepts any connection, remembers the type it was offered and, when asked, keeps the
// caller (and so the reader's lock) busy for a while.
class ReceivePin : public IPin {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = static_cast<IPin*>(this);
            // The caller gets a counted reference, as COM requires of QueryInterface, so it shows
            // in m_cRef until it is released.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // Reaching zero deletes nothing, because the pin lives on the stack of the test that made it.
    // It must outlive every connection made to it.
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    // The offered type is stored before the wait, and m_accept is what the connecting pin gets
    // back. With m_hold false the wait ends at once, so an ordinary connection is not delayed.
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE* pmt) override
    {
        m_major = pmt->majortype;
        m_sub = pmt->subtype;
        // Held (a minute at most) until the test lets go.
        std::unique_lock<std::mutex> g(m_lock);
        m_entered = true;
        m_changed.notify_all();
        // Waiting gives m_lock up, which is what lets WaitEntered and LetGo take it from the other
        // thread in the meantime.
        m_changed.wait_for(g, std::chrono::minutes(1), [this] { return !m_hold; });
        return m_accept;
    }
    STDMETHODIMP Disconnect() override { return S_OK; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* p) override
    {
        *p = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // The one is the test's own reference. After a connection is undone the count must be back at
    // 1, which ConnectRules checks.
    ULONG m_cRef = 1;
    GUID m_major = GUID_NULL, m_sub = GUID_NULL;
    // The caller is inside ReceiveConnection (a minute at most).
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::minutes(1), [this] { return m_entered; });
    }
    void LetGo()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_hold = false;
        m_changed.notify_all();
    }
    bool m_hold = false; // set before the pin is connected
    bool m_entered = false;
    std::mutex m_lock;
    std::condition_variable m_changed;
    // A failure code here plays a peer that refuses the offered type.
    HRESULT m_accept = S_OK;
};

// Each test gets a new filter from the module's class factory, with no file loaded; COM itself is
// started once for the whole suite. Tests that need data call LoadSet first.
class VtsReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override
    {
        m_module = LoadLibraryW(Wide(QevTest::BinDir() + "/Spindra.so").c_str());
        ASSERT_TRUE(m_module) << "Spindra.so did not load";
        // The entry points are looked up by name, so a missing or misnamed export fails here and
        // not in some later call.
        auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(m_module, "DllGetClassObject"));
        m_canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(GetProcAddress(m_module, "DllCanUnloadNow"));
        ASSERT_TRUE(getClassObject && m_canUnload);
        // A class the module does not offer has to be refused before the right one is asked for.
        ASSERT_EQ(getClassObject(CLSID_AsyncReader, IID_IClassFactory, m_factory.AsOut()), CLASS_E_CLASSNOTAVAILABLE);
        ASSERT_EQ(getClassObject(CLSID_Spindra, IID_IClassFactory, m_factory.AsOut()), S_OK);
        ASSERT_EQ(m_factory->CreateInstance(nullptr, IID_IBaseFilter, m_filter.AsOut()), S_OK);
        ASSERT_EQ(m_filter.As(IID_IFileSourceFilter, m_source), S_OK);
        // IAsyncReader is then taken from the pin, not from the filter, so the pin has to be found
        // first.
        ASSERT_EQ(m_filter->FindPin(L"outpin", &m_pin), S_OK);
        ASSERT_EQ(m_pin.As(IID_IAsyncReader, m_reader), S_OK);
    }

    // All references to the filter and its pin go before the module is asked whether it can
    // unload. The factory is still held at that moment, so the expected S_OK also says that a held
    // factory does not keep the module loaded.
    void TearDown() override
    {
        m_reader.Reset();
        m_pin.Reset();
        m_source.Reset();
        m_filter.Reset();
        // SetUp may have stopped before the entry point was found; TearDown runs even then.
        if (m_canUnload) {
            EXPECT_EQ(m_canUnload(), S_OK) << "a filter object outlived its last reference";
        }
        m_factory.Reset();
    }

    // Three parts of 3000, 5000 and 2000 bytes, and the menu file, which is not part of the set.
    void MakeSet()
    {
        // In the joined stream part 1 covers bytes 0 to 2999, part 2 bytes 3000 to 7999 and part 3
        // bytes 8000 to 9999. The tests pick their positions around the seams at 3000 and 8000.
        const LONGLONG sizes[] = {3000, 5000, 2000};
        for (int k = 1; k <= 3; ++k) {
            std::vector<BYTE> data(sizes[k - 1]);
            for (LONGLONG i = 0; i < sizes[k - 1]; ++i)
                data[i] = PartByte(k, i);
            QevTest::WriteFileBytes(m_dir / ("VTS_01_" + std::to_string(k) + ".VOB"), data.data(), data.size());
        }
        // Were these four bytes counted, the length would be 10004 and every later position would
        // be off by four.
        QevTest::WriteFileBytes(m_dir / "VTS_01_0.VOB", "menu", 4);
        // m_all is the joined stream in part order, the reference for what the reader must return.
        for (int k = 1; k <= 3; ++k)
            for (LONGLONG i = 0; i < sizes[k - 1]; ++i)
                m_all.push_back(PartByte(k, i));
    }

    // The middle part is the one named, so the reader has to find the first and third parts by
    // itself and still begin the stream at part 1.
    void LoadSet()
    {
        MakeSet();
        m_name = Wide(m_dir / "VTS_01_2.VOB");
        ASSERT_EQ(m_source->Load(m_name.c_str(), nullptr), S_OK);
    }

    // The allocator is committed here because GetBuffer fails on an uncommitted one. Alignment 1
    // and prefix 0 leave the asked size as it is.
    ComPtr<IMemAllocator> Allocator(LONG buffers, LONG size)
    {
        ComPtr<IMemAllocator> a;
        ALLOCATOR_PROPERTIES props = {buffers, size, 1, 0};
        EXPECT_EQ(m_reader->RequestAllocator(nullptr, &props, &a), S_OK);
        EXPECT_EQ(a->Commit(), S_OK);
        return a;
    }

    // Both positions are inclusive: 7999 to 8000 asks for two bytes, and 0 to 2047 fills a buffer
    // of 2048.
    ComPtr<IMediaSample> Sample(IMemAllocator* a, LONGLONG first, LONGLONG last)
    {
        ComPtr<IMediaSample> s;
        // Without flags GetBuffer waits for a free buffer, so a test may not hold more samples at
        // once than its allocator has buffers.
        EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        REFERENCE_TIME start = first * kUnit, stop = last * kUnit;
        s->SetTime(&start, &stop);
        return s;
    }

    // Only the bytes the reader reported are copied, so comparing with Expected checks the length
    // as well as the contents.
    std::vector<BYTE> Data(IMediaSample* s)
    {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        return std::vector<BYTE>(p, p + s->GetActualDataLength());
    }

    // The range has to lie inside the 10000 bytes of m_all; nothing is clipped here.
    std::vector<BYTE> Expected(LONGLONG pos, LONGLONG len)
    {
        return std::vector<BYTE>(m_all.begin() + pos, m_all.begin() + pos + len);
    }

    QevTest::TempDir m_dir;
    std::vector<BYTE> m_all;
    // Kept so that GetCurFile can be compared with exactly what was passed to Load.
    std::wstring m_name;
    HMODULE m_module = nullptr;
    PFN_DllCanUnloadNow m_canUnload = nullptr;
    ComPtr<IClassFactory> m_factory;
    ComPtr<IBaseFilter> m_filter;
    ComPtr<IFileSourceFilter> m_source;
    ComPtr<IPin> m_pin;
    ComPtr<IAsyncReader> m_reader;
};

// Every call that needs the file's data fails with E_UNEXPECTED, while GetCurFile reports the lack
// of a file with S_FALSE, which is a success code.
TEST_F(VtsReader, BeforeLoadNothingIsServed)
{
    LONGLONG total = -1, avail = -1;
    EXPECT_EQ(m_reader->Length(&total, &avail), E_UNEXPECTED);
    BYTE buf[16];
    EXPECT_EQ(m_reader->SyncRead(0, 16, buf), E_UNEXPECTED);
    ComPtr<IMemAllocator> a;
    EXPECT_EQ(m_reader->RequestAllocator(nullptr, nullptr, &a), E_UNEXPECTED);
    ComPtr<IMediaSample> s;
    DWORD_PTR user = 7;
    EXPECT_EQ(m_reader->WaitForNext(0, &s, &user), E_UNEXPECTED);
    ReceivePin peer;
    EXPECT_EQ(m_pin->Connect(&peer, nullptr), E_UNEXPECTED);
    // The pointer and the type start out as junk, so the checks below can tell a cleared output
    // from one that was never touched.
    LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
    AM_MEDIA_TYPE mt;
    std::memset(&mt, 0xAB, sizeof mt);
    EXPECT_EQ(m_source->GetCurFile(&name, &mt), S_FALSE);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(mt.majortype, GUID_NULL) << "the type is cleared, never filled in";
    EXPECT_EQ(m_source->Load(nullptr, nullptr), E_INVALIDARG);
}

TEST_F(VtsReader, FilterInterfacesAndLoad)
{
    for (const IID* iid : {&IID_IUnknown, &IID_IBaseFilter, &IID_IMediaFilter, &IID_IPersist, &IID_IFileSourceFilter}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(m_filter->QueryInterface(*iid, p.AsOut()), S_OK);
    }
    ComPtr<IUnknown> none;
    // The pin is an object of its own and must not be reachable by querying the filter.
    EXPECT_EQ(m_filter->QueryInterface(IID_IPin, none.AsOut()), E_NOINTERFACE);
    EXPECT_FALSE(none);
    CLSID clsid;
    EXPECT_EQ(m_filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_Spindra);
    ComPtr<IBaseFilter> aggregated;
    // A non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(m_factory->CreateInstance(m_filter.Get(), IID_IBaseFilter, aggregated.AsOut()), E_INVALIDARG);

    ComPtr<IPin> other;
    // Pin names are compared with case: "outpin" was found in SetUp, "OutPin" is not.
    EXPECT_EQ(m_filter->FindPin(L"OutPin", &other), VFW_E_NOT_FOUND);
    ComPtr<IEnumPins> pins;
    ASSERT_EQ(m_filter->EnumPins(&pins), S_OK);
    ComPtr<IPin> first, second;
    EXPECT_EQ(pins->Next(1, &first, nullptr), S_OK);
    // The enumerator must hand out the same pin object that FindPin gave, and the S_FALSE from the
    // second call shows that there is no other.
    EXPECT_EQ(first.Get(), m_pin.Get());
    EXPECT_EQ(pins->Next(1, &second, nullptr), S_FALSE);
    PIN_DIRECTION dir;
    EXPECT_EQ(m_pin->QueryDirection(&dir), S_OK);
    EXPECT_EQ(dir, PINDIR_OUTPUT);

    FILTER_STATE state;
    EXPECT_EQ(m_filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    // Running needs no loaded file: the filter changes state before LoadSet is called.
    EXPECT_EQ(m_filter->Run(0), S_OK);
    EXPECT_EQ(m_filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    EXPECT_EQ(m_filter->Stop(), S_OK);

    LoadSet();
    LONGLONG total = 0, avail = 0;
    EXPECT_EQ(m_reader->Length(&total, &avail), S_OK);
    EXPECT_EQ(total, 10000) << "parts 1 to 3; the menu is left out";
    EXPECT_EQ(avail, 10000);
    LPOLESTR name = nullptr;
    EXPECT_EQ(m_source->GetCurFile(&name, nullptr), S_OK);
    EXPECT_EQ(std::wstring(name), m_name) << "the name as given";
    // The returned name is a copy from the COM task allocator that belongs to the caller.
    CoTaskMemFree(name);
    // A filter takes one file in its life, even when the same name is given again.
    EXPECT_EQ(m_source->Load(m_name.c_str(), nullptr), E_FAIL) << "a second load";
}

TEST_F(VtsReader, SyncRead)
{
    LoadSet();
    std::vector<BYTE> buf(2048, 0xEE);
    // Bytes 2000 to 4047: the last 1000 of part 1, then the first 1048 of part 2.
    EXPECT_EQ(m_reader->SyncRead(2000, 2048, buf.data()), S_OK) << "across parts 1 and 2";
    EXPECT_EQ(buf, Expected(2000, 2048));
    buf.assign(100, 0xEE);
    // Only 40 bytes remain from 9960 on. A short read is S_FALSE with those bytes in place; the
    // other 60 are not looked at.
    EXPECT_EQ(m_reader->SyncRead(9960, 100, buf.data()), S_FALSE);
    EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + 40), Expected(9960, 40));
    // Starting at the very end is an error and not an empty read, unlike the short read above.
    EXPECT_EQ(m_reader->SyncRead(10000, 10, buf.data()), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    EXPECT_EQ(m_reader->SyncRead(-1, 10, buf.data()), E_INVALIDARG);
    // A read of nothing succeeds even without a buffer; the null pointer matters only once bytes
    // are asked for.
    EXPECT_EQ(m_reader->SyncRead(0, 0, nullptr), S_OK);
    EXPECT_EQ(m_reader->SyncRead(0, 10, nullptr), E_POINTER);
}

TEST_F(VtsReader, RequestAllocatorProperties)
{
    LoadSet();
    struct Case {
        bool given;
        ALLOCATOR_PROPERTIES asked, got;
    };
    // No properties and useless ones lead to the same defaults: a zero count, size or alignment
    // and a negative prefix are replaced. Usable values pass through unchanged.
    const Case cases[] = {
        {false, {}, {1, 65536, 1, 0}},
        {true, {0, 0, 0, -1}, {1, 65536, 1, 0}},
        {true, {4, 131072, 16, 8}, {4, 131072, 16, 8}},
    };
    for (const Case& c : cases) {
        // The call takes a pointer to non-const properties, so it gets a copy of the constant
        // table row.
        ALLOCATOR_PROPERTIES asked = c.asked;
        ComPtr<IMemAllocator> a;
        ASSERT_EQ(m_reader->RequestAllocator(nullptr, c.given ? &asked : nullptr, &a), S_OK);
        ALLOCATOR_PROPERTIES p{};
        ASSERT_EQ(a->GetProperties(&p), S_OK);
        EXPECT_EQ(p.cBuffers, c.got.cBuffers);
        EXPECT_EQ(p.cbBuffer, c.got.cbBuffer);
        EXPECT_EQ(p.cbAlign, c.got.cbAlign);
        EXPECT_EQ(p.cbPrefix, c.got.cbPrefix);
    }
    ComPtr<IMemAllocator> mine, actual;
    ASSERT_EQ(m_reader->RequestAllocator(nullptr, nullptr, &mine), S_OK);
    EXPECT_EQ(m_reader->RequestAllocator(mine.Get(), nullptr, &actual), S_OK);
    EXPECT_EQ(actual.Get(), mine.Get()) << "a preferred allocator is used";
    // A missing output is refused whether or not an allocator is offered.
    EXPECT_EQ(m_reader->RequestAllocator(mine.Get(), nullptr, nullptr), E_POINTER);
    EXPECT_EQ(m_reader->RequestAllocator(nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(VtsReader, RequestChecksAndReads)
{
    LoadSet();
    // Three buffers are exactly enough: the samples in the blocks below are released at the end of
    // each block, and later s, s1 and s2 are held together.
    ComPtr<IMemAllocator> a = Allocator(3, 2048);
    {
        ComPtr<IMediaSample> s = Sample(a.Get(), 0, 2047);
        EXPECT_EQ(m_reader->SyncReadAligned(s.Get()), S_OK);
        EXPECT_EQ(Data(s.Get()), Expected(0, 2048));
        s = nullptr;
    }
    {
        // Bytes 0 to 2048 are 2049 bytes. The read is cut to the 2048 that fit and says so with
        // S_FALSE.
        ComPtr<IMediaSample> s = Sample(a.Get(), 0, 2048); // one byte more than the buffer
        EXPECT_EQ(m_reader->SyncReadAligned(s.Get()), S_FALSE);
        EXPECT_EQ(Data(s.Get()), Expected(0, 2048));
    }
    {
        // 2000 bytes are asked for and 1000 remain before the end at 10000.
        ComPtr<IMediaSample> s = Sample(a.Get(), 9000, 10999); // past the end
        EXPECT_EQ(m_reader->SyncReadAligned(s.Get()), S_FALSE);
        EXPECT_EQ(Data(s.Get()), Expected(9000, 1000));
    }

    ComPtr<IMediaSample> s;
    ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    // The sample comes straight from GetBuffer with no times given, so it names no position to
    // read.
    EXPECT_EQ(m_reader->Request(s.Get(), 1), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(m_reader->Request(nullptr, 1), E_INVALIDARG);
    struct Case {
        REFERENCE_TIME start, stop;
        HRESULT hr;
    };
    // In order: a start one tick past byte 1, a stop one tick past byte 20, a negative start, and
    // a start at 10000, the first position after the data.
    const Case cases[] = {
        {10000001, 20 * kUnit, E_INVALIDARG},
        {0, 20 * kUnit + 1, E_INVALIDARG},
        {-kUnit, 20 * kUnit, E_INVALIDARG},
        {10000 * kUnit, 10001 * kUnit, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
    };
    for (const Case& c : cases) {
        REFERENCE_TIME start = c.start, stop = c.stop;
        s->SetTime(&start, &stop);
        EXPECT_EQ(m_reader->Request(s.Get(), 1), c.hr) << c.start;
        // The synchronous read must apply the same checks with the same codes as the queued one.
        EXPECT_EQ(m_reader->SyncReadAligned(s.Get()), c.hr) << c.start;
    }

    ComPtr<IMediaSample> none;
    DWORD_PTR user = 99;
    // With nothing queued and no time to wait the call still succeeds, so a caller has to look at
    // the sample pointer and not only at the result. The 99 shows that the user value is cleared
    // too.
    EXPECT_EQ(m_reader->WaitForNext(0, &none, &user), S_OK);
    EXPECT_FALSE(none);
    EXPECT_EQ(user, 0u);

    // Queued requests come back oldest first, read when they are taken.
    ComPtr<IMediaSample> s1 = Sample(a.Get(), 2990, 3009), s2 = Sample(a.Get(), 7999, 8000);
    ASSERT_EQ(m_reader->Request(s1.Get(), 11), S_OK);
    ASSERT_EQ(m_reader->Request(s2.Get(), 22), S_OK);
    // A plain pointer that is not released here; s1 and s2 hold the references.
    IMediaSample* got = nullptr;
    EXPECT_EQ(m_reader->WaitForNext(INFINITE, &got, &user), S_OK);
    EXPECT_EQ(got, s1.Get());
    EXPECT_EQ(user, 11u);
    EXPECT_EQ(Data(s1.Get()), Expected(2990, 20));
    EXPECT_EQ(m_reader->WaitForNext(INFINITE, &got, &user), S_OK);
    EXPECT_EQ(got, s2.Get());
    EXPECT_EQ(user, 22u);
    EXPECT_EQ(Data(s2.Get()), Expected(7999, 2));

    // Times changed by the sample's owner after Request are checked again.
    ASSERT_EQ(m_reader->Request(s1.Get(), 33), S_OK);
    // A start of 5 is no whole byte position. The request was good when queued, so the error can
    // only come from the check made when it is taken.
    REFERENCE_TIME bad = 5, stop = 10 * kUnit;
    s1->SetTime(&bad, &stop);
    EXPECT_EQ(m_reader->WaitForNext(0, &got, &user), E_INVALIDARG);
    // The failed request still hands back its sample and user value, so the caller can tell which
    // one failed. The length goes from the earlier 20 to 0, so old data cannot pass for new.
    EXPECT_EQ(got, s1.Get());
    EXPECT_EQ(user, 33u);
    EXPECT_EQ(s1->GetActualDataLength(), 0);
}

// A flush refuses new requests but loses none already queued: each comes back through WaitForNext,
// without data, before the queue reports itself empty.
TEST_F(VtsReader, FlushHandsQueuedSamplesBackEmpty)
{
    LoadSet();
    ComPtr<IMemAllocator> a = Allocator(3, 100);
    ComPtr<IMediaSample> s1 = Sample(a.Get(), 0, 99), s2 = Sample(a.Get(), 100, 199), s3 = Sample(a.Get(), 200, 299);
    ASSERT_EQ(m_reader->Request(s1.Get(), 1), S_OK);
    ASSERT_EQ(m_reader->Request(s2.Get(), 2), S_OK);
    ASSERT_EQ(m_reader->BeginFlush(), S_OK);
    EXPECT_EQ(m_reader->Request(s3.Get(), 3), VFW_E_WRONG_STATE);
    IMediaSample* got = nullptr;
    DWORD_PTR user = 0;
    // The order of the requests is kept while flushing.
    for (DWORD_PTR expected : {1, 2}) {
        EXPECT_EQ(m_reader->WaitForNext(0, &got, &user), VFW_E_WRONG_STATE);
        ASSERT_TRUE(got);
        EXPECT_EQ(user, expected);
        EXPECT_EQ(got->GetActualDataLength(), 0);
    }
    // The result is the same as for a returned sample; only the null pointer tells the caller that
    // the queue is drained.
    EXPECT_EQ(m_reader->WaitForNext(0, &got, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(got, nullptr);
    // Synchronous reads go on while flushing.
    EXPECT_EQ(m_reader->SyncReadAligned(s3.Get()), S_OK);
    EXPECT_EQ(Data(s3.Get()), Expected(200, 100));
    BYTE b[4];
    EXPECT_EQ(m_reader->SyncRead(0, 4, b), S_OK);
    // The flush was begun through IAsyncReader and is ended through IPin, so both interfaces must
    // act on the same state.
    ASSERT_EQ(m_pin->EndFlush(), S_OK);
    // The sample refused during the flush is accepted now, which shows that requests work again.
    EXPECT_EQ(m_reader->Request(s3.Get(), 3), S_OK);
    EXPECT_EQ(m_reader->WaitForNext(0, &got, &user), S_OK);
    EXPECT_EQ(got, s3.Get());
}

TEST_F(VtsReader, ConnectRules)
{
    AM_MEDIA_TYPE video{};
    video.majortype = MEDIATYPE_Video;
    AM_MEDIA_TYPE stream{};
    stream.majortype = MEDIATYPE_Stream;
    stream.subtype = MEDIASUBTYPE_DOLBY_AC3;
    // Asked before LoadSet on purpose: whether a type is acceptable does not depend on a loaded
    // file.
    EXPECT_EQ(m_pin->QueryAccept(&stream), S_OK) << "the subtype is not examined";
    EXPECT_EQ(m_pin->QueryAccept(&video), S_FALSE);

    LoadSet();
    ReceivePin peer;
    // The peer would accept anything at this point, so the refusal is the reader's own.
    EXPECT_EQ(m_pin->Connect(&peer, &video), VFW_E_TYPE_NOT_ACCEPTED);
    peer.m_accept = VFW_E_TYPE_NOT_ACCEPTED;
    // Now the peer refuses. Its code is passed on, and the check below makes sure that the failed
    // attempt leaves no connection behind.
    EXPECT_EQ(m_pin->Connect(&peer, nullptr), VFW_E_TYPE_NOT_ACCEPTED);
    ComPtr<IPin> to;
    EXPECT_EQ(m_pin->ConnectedTo(&to), VFW_E_NOT_CONNECTED);

    peer.m_accept = S_OK;
    ASSERT_EQ(m_pin->Connect(&peer, nullptr), S_OK);
    EXPECT_TRUE(peer.m_major == MEDIATYPE_Stream);
    EXPECT_TRUE(peer.m_sub == MEDIASUBTYPE_MPEG2_PROGRAM) << "the offered type without a given one";
    EXPECT_EQ(m_pin->ConnectedTo(&to), S_OK);
    EXPECT_EQ(to.Get(), &peer);
    // ConnectedTo gave a counted reference. It must go here, or the peer's count below would be 2
    // instead of 1.
    to = nullptr;
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(m_pin->ConnectionMediaType(&mt), S_OK);
    EXPECT_TRUE(mt.subtype == MEDIASUBTYPE_MPEG2_PROGRAM);
    // The format block of a returned type belongs to the caller.
    CoTaskMemFree(mt.pbFormat);
    EXPECT_EQ(m_pin->Connect(&peer, nullptr), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(m_pin->Disconnect(), S_OK);
    // Disconnecting a free pin is harmless and is told apart by S_FALSE.
    EXPECT_EQ(m_pin->Disconnect(), S_FALSE);
    EXPECT_EQ(peer.m_cRef, 1u) << "the peer's reference is given back";

    ASSERT_EQ(m_pin->Connect(&peer, &stream), S_OK);
    EXPECT_TRUE(peer.m_sub == MEDIASUBTYPE_DOLBY_AC3) << "a given type goes to the peer as it is";
    EXPECT_EQ(m_pin->Disconnect(), S_OK);
}

// One thread sits inside the peer with the filter's lock taken while this one queries the filter,
// so the query has to give up and must not hang.
TEST_F(VtsReader, ALockHeldTooLongTimesOut)
{
    LoadSet();
    ReceivePin slow;
    slow.m_hold = true;
    // Connect does not return until LetGo, so it needs a thread of its own.
    std::thread holder([&] { m_pin->Connect(&slow, nullptr); });
    // The peer is called with the lock held: from then on the lock stays taken until the peer is
    // let go, however long the query takes to give up.
    EXPECT_TRUE(slow.WaitEntered());
    // The filter is stopped, so a value that is still State_Running was not written by the call.
    FILTER_STATE state = State_Running;
    // The timeout is reported with a success code; SUCCEEDED alone would not show that the state
    // is missing.
    EXPECT_EQ(m_filter->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Running) << "not written on a timeout";
    // Letting go has to come before the join, which would otherwise last until the peer's own wait
    // of a minute ends.
    slow.LetGo();
    holder.join();
    LONGLONG total;
    // The lock is free again once the holder has finished.
    EXPECT_EQ(m_reader->Length(&total, nullptr), S_OK);
    // The peer is on this stack and is gone before TearDown releases the filter, so the connection
    // is undone here.
    EXPECT_EQ(m_pin->Disconnect(), S_OK);
}

// Stands outside the fixture because here the class is also created through its registration and
// not only through the module's own entry point.
TEST(VtsReaderModule, RegistersItsClassAndProgIDs)
{
    QevTest::TempDir dir;
    const std::string reg = dir / "registry.qreg";
    // Points the registry at a file in the temporary directory, and does so before COM starts and
    // anything is registered.
    setenv("QEV_REGISTRY", reg.c_str(), 1);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    HMODULE m = LoadLibraryW(Wide(QevTest::BinDir() + "/Spindra.so").c_str());
    ASSERT_TRUE(m);
    auto reg_ = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"));
    auto unreg = reinterpret_cast<PFN_DllUnregisterServer>(GetProcAddress(m, "DllUnregisterServer"));
    ASSERT_TRUE(reg_ && unreg);
    ASSERT_EQ(reg_(), S_OK);

    // Gives two different texts for a missing key and for a key without the value, so a failed
    // comparison tells which it was. A null name reads the key's default value.
    auto value = [](const std::wstring& key, const wchar_t* name) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            return std::wstring(L"<missing>");
        // Zeroed, so the text ends properly as long as the value is shorter than the buffer.
        WCHAR buf[512] = {};
        DWORD type = 0, size = sizeof buf;
        LSTATUS s = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(h);
        return s == ERROR_SUCCESS ? std::wstring(buf) : std::wstring(L"<no value>");
    };
    const std::wstring key = L"CLSID\\{33B2C140-4FAB-4783-B218-310158F24CF2}";
    EXPECT_EQ(value(key, nullptr), L"Qev VTS (VOB) Reader Filter");
    EXPECT_EQ(value(key + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    EXPECT_EQ(value(key + L"\\ProgID", nullptr), L"Qev.Spindra.1");
    EXPECT_EQ(value(key + L"\\VersionIndependentProgID", nullptr), L"Qev.Spindra");
    EXPECT_EQ(value(L"Qev.Spindra\\CurVer", nullptr), L"Qev.Spindra.1");
    CLSID clsid{};
    // Goes from the version-independent name to the class through the entries just written.
    EXPECT_EQ(CLSIDFromProgID(L"Qev.Spindra", &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_Spindra);
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(CoCreateInstance(CLSID_Spindra, nullptr, CLSCTX_ALL, IID_IBaseFilter, f.AsOut()), S_OK);
    // Released before the class is unregistered and COM is shut down.
    f = nullptr;

    EXPECT_EQ(unreg(), S_OK);
    EXPECT_EQ(value(key, nullptr), L"<missing>");
    // Removing entries that are already gone must count as success.
    EXPECT_EQ(unreg(), S_OK) << "unregistering twice";
    CoUninitialize();
}

} // namespace
