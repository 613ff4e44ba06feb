// The Riftel splitter through its registered module, in platform graphs: File Source (Async.) or
// a test reader whose available length grows step by step -> Riftel -> stand-ins without a clock.
// Pins and identity, every frame of an mkvmerge file, refused inputs, start-up and later
// starvation, Stop and Run again, seeking through the pins, a segment without clusters, outside
// a graph, and registration; with the scenarios every reading filter shares (mkvreadsuite.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>

#include "common/classids.h"
#include "mkvreadsuite.h"

namespace {

using namespace MkvReadTest;

// An upstream pin serving a file from memory through IAsyncReader, of which only the first
// `available` bytes are there; tests grow it step by step. Set to lend, it offers
// IQevLendingReader too (spans of what is there), refusing every n-th span and lending every m-th
// one as zeros that come back changed, if asked to, and counts the spans out.
struct Lending {
    bool offered = false;
    int refuseEvery = 0;  // 0: none refused
    int changedEvery = 0; // 0: none returned changed
};

class GrowingReader : public IPin, public IAsyncReader, public IQevLendingReader {
public:
    explicit GrowingReader(std::vector<unsigned char> data, Lending lending = {})
        : m_data(std::move(data)), m_lending(lending)
    {
    }
    long SpansOut() const { return m_out; }
    long SpansLent() const { return m_lent; }
    long SpansRefused() const { return m_refused; }
    void SetAvailable(LONGLONG n) { m_available = std::min<LONGLONG>(n, static_cast<LONGLONG>(m_data.size())); }
    // Bytes that read short from now on, as a file cut under its reader; the length stays.
    void Lose(LONGLONG from, LONGLONG to)
    {
        std::lock_guard g(m_lostLock);
        m_lost.emplace_back(from, to);
    }
    LONGLONG Total() const { return static_cast<LONGLONG>(m_data.size()); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPin)
            *ppv = static_cast<IPin*>(this);
        else if (riid == IID_IAsyncReader)
            *ppv = static_cast<IAsyncReader*>(this);
        else if (riid == IID_IQevLendingReader && m_lending.offered)
            *ppv = static_cast<IQevLendingReader*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG n = --m_cRef;
        if (n == 0)
            delete this;
        return n;
    }

    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return S_OK; }
    STDMETHODIMP ConnectedTo(IPin** pp) override
    {
        *pp = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return VFW_E_NOT_CONNECTED; }
    STDMETHODIMP QueryPinInfo(PIN_INFO* p) override
    {
        std::memset(p, 0, sizeof *p);
        p->dir = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* d) override
    {
        *d = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    STDMETHODIMP RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override { return E_NOTIMPL; }
    STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncRead(LONGLONG pos, LONG len, BYTE* buf) override
    {
        const LONGLONG available = m_available;
        if (pos < 0)
            return E_INVALIDARG;
        if (pos >= Total())
            return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
        LONGLONG n = std::clamp<LONGLONG>(available - pos, 0, len);
        {
            std::lock_guard g(m_lostLock);
            for (const auto& [from, to] : m_lost) {
                if (pos < to && pos + n > from)
                    n = std::max<LONGLONG>(0, from - pos);
            }
        }
        if (n > 0)
            std::memcpy(buf, m_data.data() + pos, static_cast<size_t>(n));
        return n == len ? S_OK : S_FALSE;
    }
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override
    {
        if (pTotal)
            *pTotal = Total();
        if (pAvailable)
            *pAvailable = m_available;
        return S_OK;
    }
    // Both IPin and IAsyncReader have these two.
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

    STDMETHODIMP LendSpan(LONGLONG pos, LONG cb, const BYTE** ppData, void** pToken) override
    {
        *ppData = nullptr;
        *pToken = nullptr;
        if (pos < 0 || cb < 0)
            return E_INVALIDARG;
        const long n = ++m_asked;
        if (cb == 0 || pos > m_available - cb || (m_lending.refuseEvery && n % m_lending.refuseEvery == 0)) {
            ++m_refused;
            return S_FALSE;
        }
        ++m_out;
        ++m_lent;
        auto* span = new Span;
        if (m_lending.changedEvery && n % m_lending.changedEvery == 0) {
            // As a file cut short under the mapping: the span reads as zeros.
            span->zeros.reset(new BYTE[static_cast<size_t>(cb)]());
            *ppData = span->zeros.get();
        } else {
            *ppData = m_data.data() + pos;
        }
        *pToken = span;
        return S_OK;
    }
    STDMETHODIMP ReturnSpan(void* token) override
    {
        EXPECT_NE(token, nullptr);
        EXPECT_GT(m_out.load(), 0);
        --m_out;
        std::unique_ptr<Span> span(static_cast<Span*>(token));
        return span->zeros ? S_FALSE : S_OK;
    }

private:
    virtual ~GrowingReader() = default;
    const std::vector<unsigned char> m_data;
    const Lending m_lending;
    struct Span {
        std::unique_ptr<BYTE[]> zeros; // set: lent zeros, returned as changed
    };
    std::atomic<long> m_asked{0}, m_out{0}, m_lent{0}, m_refused{0};
    std::atomic<LONGLONG> m_available{0};
    std::mutex m_lostLock;
    std::vector<std::pair<LONGLONG, LONGLONG>> m_lost;
    std::atomic<ULONG> m_cRef{1};
};

AM_MEDIA_TYPE StreamType()
{
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = Riftel::MEDIASUBTYPE_Matroska;
    return mt;
}

ComPtr<IBaseFilter> Create()
{
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(CoCreateInstance(Riftel::CLSID_Riftel, nullptr, CLSCTX_ALL, IID_IBaseFilter, f.AsOut()), S_OK);
    return f;
}

ComPtr<IPin> Input(IBaseFilter* f)
{
    ComPtr<IPin> p;
    EXPECT_EQ(f->FindPin(L"input", p.GetAddressOf()), S_OK);
    return p;
}

// File Source (Async.) with `path` -> Riftel -> a stand-in per output pin.
HRESULT BuildAsync(Playback& p, const std::string& path, bool render = true)
{
    EXPECT_EQ(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_ALL, IID_IBaseFilter, p.upstream.AsOut()), S_OK);
    EXPECT_EQ(p.graph.G()->AddFilter(p.upstream.Get(), L"reader"), S_OK);
    ComPtr<IFileSourceFilter> src;
    EXPECT_EQ(p.upstream.As(IID_IFileSourceFilter, src), S_OK);
    if (!src || FAILED(src->Load(Wide(path).c_str(), nullptr)))
        return p.opened = E_FAIL;
    p.filter = Create();
    EXPECT_EQ(p.graph.G()->AddFilter(p.filter.Get(), L"riftel"), S_OK);
    const auto readerOut = Graph::Pins(p.upstream.Get(), PINDIR_OUTPUT);
    EXPECT_EQ(readerOut.size(), 1u);
    if (readerOut.empty())
        return p.opened = E_FAIL;
    const AM_MEDIA_TYPE mt = StreamType();
    return Opened(p, p.graph.G()->ConnectDirect(readerOut[0].Get(), Input(p.filter.Get()).Get(), &mt), render);
}

INSTANTIATE_TEST_SUITE_P(Riftel, ReadingFilterTest, ::testing::Values(ReadingFilter{"Riftel", BuildAsync, 1222, false}));

class RiftelTest : public FilterTest<> {
protected:
    // A growing reader -> Riftel (in the graph) -> a stand-in per output pin.
    struct GrowingPlayback {
        Graph graph;
        GrowingReader* reader = nullptr; // the test's reference, released at the end
        ComPtr<IBaseFilter> filter;
        std::vector<ComPtr<IPin>> outs;
        ~GrowingPlayback()
        {
            if (graph.Control())
                graph.Control()->Stop();
            if (filter)
                Input(filter.Get())->Disconnect();
            if (reader)
                reader->Release();
        }
    };
    static void BuildGrowing(GrowingPlayback& p, const std::vector<unsigned char>& data, LONGLONG available,
                             Lending lending = {})
    {
        p.reader = new GrowingReader(data, lending);
        p.reader->SetAvailable(available);
        p.filter = Create();
        ASSERT_EQ(p.graph.G()->AddFilter(p.filter.Get(), L"riftel"), S_OK);
        const AM_MEDIA_TYPE mt = StreamType();
        ASSERT_EQ(Input(p.filter.Get())->ReceiveConnection(p.reader, &mt), S_OK);
        p.graph.RenderWithStandIns(p.filter.Get());
        p.outs = Graph::Pins(p.filter.Get(), PINDIR_OUTPUT);
        ASSERT_EQ(p.outs.size(), 2u);
    }

    static size_t IndexOf(const std::vector<Packet>& packets, const std::string& crc)
    {
        for (size_t i = 0; i < packets.size(); ++i)
            if (packets[i].crc == crc)
                return i;
        return packets.size();
    }
};

TEST_F(RiftelTest, PinsIdentityAndDisconnectionOnlyWhenStopped)
{
    const std::string path = Files::Get().Converted();
    Playback p;
    ASSERT_EQ(BuildAsync(p, path), S_OK);

    // Pins: the input first, then video and audio; identity of the input pin.
    const wchar_t* ids[] = {L"input", L"Video001", L"Audio002"};
    ComPtr<IEnumPins> e;
    ASSERT_EQ(p.filter->EnumPins(e.GetAddressOf()), S_OK);
    for (const wchar_t* id : ids) {
        ComPtr<IPin> pin;
        ASSERT_EQ(e->Next(1, pin.GetAddressOf(), nullptr), S_OK);
        LPWSTR got = nullptr;
        pin->QueryId(&got);
        EXPECT_EQ(std::wstring(got), id);
        CoTaskMemFree(got);
    }
    ComPtr<IPin> none;
    EXPECT_EQ(p.filter->FindPin(L"Input", none.GetAddressOf()), VFW_E_NOT_FOUND);
    // A name longer than a FILTER_INFO holds is cut, never overrun.
    const std::wstring longName(300, L'n');
    EXPECT_EQ(p.filter->JoinFilterGraph(nullptr, longName.c_str()), S_OK);
    FILTER_INFO fi = {};
    EXPECT_EQ(p.filter->QueryFilterInfo(&fi), S_OK);
    EXPECT_EQ(std::wstring(fi.achName), longName.substr(0, 127));
    EXPECT_EQ(fi.pGraph, nullptr);
    EXPECT_EQ(p.filter->JoinFilterGraph(p.graph.G(), L"riftel"), S_OK);
    const ComPtr<IPin> in = Input(p.filter.Get());
    PIN_INFO info = {};
    ASSERT_EQ(in->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), L"MKV");
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    EXPECT_EQ(info.pFilter, p.filter.Get());
    info.pFilter->Release();
    ULONG n = 0;
    EXPECT_EQ(in->QueryInternalConnections(nullptr, &n), S_OK);
    EXPECT_EQ(n, 2u);
    n = 1;
    IPin* arr[2] = {};
    EXPECT_EQ(in->QueryInternalConnections(arr, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    n = 1;
    ASSERT_EQ(p.outs[0]->QueryInternalConnections(arr, &n), S_OK);
    EXPECT_EQ(arr[0], in.Get());
    arr[0]->Release();

    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE);

    // Disconnection only while stopped; afterwards the splitter has only its input pin, and a
    // pin still held by someone answers with E_FAIL.
    EXPECT_EQ(in->Disconnect(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(p.graph.Control()->Stop(), S_OK);
    ComPtr<IPin> held = p.outs[0];
    p.outs.clear();
    EXPECT_EQ(in->Disconnect(), S_OK);
    EXPECT_EQ(in->Disconnect(), S_FALSE);
    EXPECT_EQ(Graph::Pins(p.filter.Get(), PINDIR_OUTPUT).size(), 0u);
    LONGLONG d = 0;
    EXPECT_EQ(Seeking(held.Get())->GetDuration(&d), E_FAIL);
    ComPtr<IPin> sinkIn = Graph::Pins(p.graph.StandIns()[0].Get(), PINDIR_INPUT)[0];
    EXPECT_EQ(held->Connect(sinkIn.Get(), nullptr), E_FAIL);
    AM_MEDIA_TYPE mt = StreamType();
    EXPECT_EQ(held->QueryAccept(&mt), S_FALSE);
    info = {};
    ASSERT_EQ(held->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.achName), L"Video001");
    info.pFilter->Release();
}

TEST_F(RiftelTest, DeliversEveryFrameOfAnMkvmergeFile)
{
    QEV_REQUIRE_TOOL("mkvmerge");
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string path = Files::Get().Remuxed();
    auto want = ProbePackets(path);
    ASSERT_EQ(want["video"].size(), 250u);
    Playback p;
    ASSERT_EQ(BuildAsync(p, path), S_OK);
    ASSERT_EQ(p.outs.size(), 2u);
    // mkvmerge names no codec: the pins are named by the tracks' names.
    std::vector<std::string> names;
    for (const auto& pin : p.outs) {
        PIN_INFO info = {};
        pin->QueryPinInfo(&info);
        info.pFilter->Release();
        std::string n;
        for (const wchar_t* c = info.achName; *c; ++c)
            n.push_back(static_cast<char>(*c));
        names.push_back(n);
    }
    const size_t mark = PresentLog::Get().Mark();
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE) << std::hex << p.graph.LastError();
    const auto log = PresentLog::Get().Since(mark);
    ExpectFrames(PresentLog::OfPin(log, names[0]), want["video"], 0, true, "video");
    ExpectFrames(PresentLog::OfPin(log, names[1]), want["audio"], 0, false, "audio");
}

// Over a reader that lends its bytes the clusters are parsed where they lie: the stand-ins get
// the same frames as from one that does not, also when the reader refuses spans or says some
// came back changed (those clusters are read again), and every span is back before the input
// has disconnected. On Torvane's file and on mkvmerge's (block groups, other cluster sizes).
TEST_F(RiftelTest, LendingReaderDeliversTheSameFrames)
{
    QEV_REQUIRE_TOOL("mkvmerge");
    QEV_REQUIRE_TOOL("ffprobe");
    struct Mode {
        const char* what;
        Lending lending;
    };
    const Mode modes[] = {
        {"no lending interface", {}},
        {"every span lent", {true, 0, 0}},
        {"every 2nd span refused, every 3rd lent as zeros and back changed", {true, 2, 3}},
    };
    for (const std::string& path : {Files::Get().Converted(), Files::Get().Remuxed()}) {
        auto want = ProbePackets(path);
        ASSERT_EQ(want["video"].size(), 250u);
        const auto bytes = QevTest::ReadFileBytes(path);
        for (const Mode& m : modes) {
            SCOPED_TRACE(path + ", " + m.what);
            GrowingPlayback p;
            BuildGrowing(p, bytes, static_cast<LONGLONG>(bytes.size()), m.lending);
            std::vector<std::string> names;
            for (const auto& pin : p.outs) {
                PIN_INFO info = {};
                pin->QueryPinInfo(&info);
                info.pFilter->Release();
                names.emplace_back(info.achName, info.achName + std::wcslen(info.achName));
            }
            const size_t mark = PresentLog::Get().Mark();
            ASSERT_EQ(p.graph.Control()->Run(), S_OK);
            EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE) << std::hex << p.graph.LastError();
            const auto log = PresentLog::Get().Since(mark);
            ExpectFrames(PresentLog::OfPin(log, names[0]), want["video"], 0, true, "video");
            ExpectFrames(PresentLog::OfPin(log, names[1]), want["audio"], 0, false, "audio");
            ASSERT_EQ(p.graph.Control()->Stop(), S_OK);
            ASSERT_EQ(Input(p.filter.Get())->Disconnect(), S_OK);
            EXPECT_EQ(p.reader->SpansOut(), 0);
            if (m.lending.offered) {
                EXPECT_GT(p.reader->SpansLent(), 5);
            }
            if (m.lending.refuseEvery) {
                EXPECT_GT(p.reader->SpansRefused(), 5);
            }
        }
    }
}

TEST_F(RiftelTest, UnusableInputsAreRefused)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    const std::string good = Files::Get().Converted();
    const auto bytes = QevTest::ReadFileBytes(good);
    ASSERT_EQ(OfId(TopLevel(bytes), MkvId::Info).size(), 1u);
    auto noInfo = bytes;
    Hide(noInfo, OfId(TopLevel(bytes), MkvId::Info)[0]);
    const std::string unsupported = Files::Get().Dir() / "unsupported.mkv";
    const auto r = QevTest::RunCommand("ffmpeg -nostdin -v error -y -i '" + good + "' -c:v mpeg4 -c:a flac '" +
                                       unsupported + "' 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    // The EBML header: DocType in another letter case is fine, a version above 1 is not.
    Element ebml;
    ASSERT_TRUE(ReadElement(bytes, 0, ebml));
    auto upperDocType = bytes, version2 = bytes;
    for (const Element& e : Children(bytes, ebml.body, ebml.size)) {
        if (e.id == 0x4282)
            upperDocType[e.body] = 'M';
        if (e.id == 0x4286)
            version2[e.body + e.size - 1] = 2;
    }

    struct Case {
        const char* name;
        std::string path;
        HRESULT hr;
    };
    const Case cases[] = {
        {"DocType Matroska", Save("upper.mkv", upperDocType), S_OK},
        {"EBMLVersion 2", Save("version2.mkv", version2), VFW_E_INVALID_FILE_FORMAT},
        {"tracks all unsupported", unsupported, VFW_E_UNSUPPORTED_STREAM},
        {"no Info", Save("noinfo.mkv", noInfo), VFW_E_INVALID_FILE_FORMAT},
    };
    for (const Case& c : cases) {
        Playback p;
        BuildAsync(p, c.path, false);
        // The reader's pin as the connector, as the graph's ConnectDirect would pass it.
        ComPtr<IBaseFilter> riftel = Create();
        const auto readerOut = Graph::Pins(p.upstream.Get(), PINDIR_OUTPUT);
        const AM_MEDIA_TYPE mt = StreamType();
        EXPECT_EQ(Input(riftel.Get())->ReceiveConnection(readerOut[0].Get(), &mt), c.hr) << c.name;
        if (c.hr == VFW_E_UNSUPPORTED_STREAM) {
            // Each track left out is named, and then the codecs of the file.
            const std::vector<std::string> want = {
                "Track 1 (V_MPEG4/ISO/ASP) is not supported; it is left out.",
                "Track 2 (A_FLAC) is not supported; it is left out.",
                "No track of the file can be played; its codecs: V_MPEG4/ISO/ASP, A_FLAC."};
            EXPECT_EQ(Notes(riftel.Get()), want);
        }
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(Graph::Pins(riftel.Get(), PINDIR_OUTPUT).size(), 2u) << c.name;
            // No output pin connected: the transition is not held up by a cluster.
            EXPECT_EQ(riftel->Pause(), S_OK);
            FILTER_STATE state;
            EXPECT_EQ(riftel->GetState(0, &state), S_OK);
            EXPECT_EQ(riftel->Stop(), S_OK);
            EXPECT_EQ(riftel->Stop(), S_OK);
            EXPECT_EQ(Input(riftel.Get())->Disconnect(), S_OK);
            continue;
        }
        EXPECT_EQ(Graph::Pins(riftel.Get(), PINDIR_OUTPUT).size(), 0u) << c.name;
        ComPtr<IPin> peer;
        EXPECT_EQ(Input(riftel.Get())->ConnectedTo(peer.GetAddressOf()), VFW_E_NOT_CONNECTED) << c.name;
    }

    // A type other than a stream is refused before any byte is read; a connector without
    // IAsyncReader with its own answer.
    ComPtr<IBaseFilter> riftel = Create();
    GrowingReader* reader = new GrowingReader(bytes);
    AM_MEDIA_TYPE video = {};
    video.majortype = MEDIATYPE_Video;
    EXPECT_EQ(Input(riftel.Get())->ReceiveConnection(reader, &video), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(Input(riftel.Get())->QueryAccept(&video), S_FALSE);
    // Nothing was there to read: the header is not available yet.
    const AM_MEDIA_TYPE any = {};
    EXPECT_EQ(Input(riftel.Get())->ReceiveConnection(reader, &any), VFW_E_BUFFER_UNDERFLOW);
    reader->Release();
    ComPtr<IBaseFilter> sink;
    ASSERT_EQ(CoCreateInstance(CLSID_QevPresenter, nullptr, CLSCTX_ALL, IID_IBaseFilter, sink.AsOut()), S_OK);
    EXPECT_EQ(Input(riftel.Get())->ReceiveConnection(Graph::Pins(sink.Get(), PINDIR_INPUT)[0].Get(), &any),
              E_NOINTERFACE);
}

// Over a reader that holds only the headers at first: the start-up transition stays
// intermediate until the first cluster is there, a later starvation sends one EC_STARVATION,
// delivery resumes as data arrives, and every frame comes exactly once.
TEST_F(RiftelTest, GrowingInputStarvesAndResumes)
{
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string path = Files::Get().Converted();
    auto want = ProbePackets(path);
    const auto bytes = QevTest::ReadFileBytes(path);
    const auto clusters = OfId(TopLevel(bytes), MkvId::Cluster);
    ASSERT_GE(clusters.size(), 10u);
    GrowingPlayback p;
    BuildGrowing(p, bytes, static_cast<LONGLONG>(clusters[0].pos));

    ComPtr<IBaseFilter>& f = p.filter;
    const size_t mark = PresentLog::Get().Mark();
    ASSERT_TRUE(SUCCEEDED(p.graph.Control()->Pause()));
    FILTER_STATE state;
    EXPECT_EQ(f->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(f->GetState(100, &state), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(state, State_Paused);
    LONGLONG earliest = -1, latest = -1;
    EXPECT_EQ(Seeking(p.outs[0].Get())->GetAvailable(&earliest, &latest), S_OK);
    EXPECT_EQ(latest, 0) << "no cluster loaded yet";

    // The first three clusters: the transition completes.
    p.reader->SetAvailable(static_cast<LONGLONG>(clusters[3].pos));
    EXPECT_EQ(f->GetState(60000, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    WaitVideoAtRest(p.graph, mark);
    EXPECT_EQ(Seeking(p.outs[0].Get())->GetAvailable(&earliest, &latest), S_OK);
    EXPECT_GT(latest, 0);
    EXPECT_LT(latest, 99840000);
    const auto early = PresentLog::Get().Since(mark);
    EXPECT_FALSE(PresentLog::OfPin(early, kVideoPin).empty());
    EXPECT_LT(PresentLog::OfPin(early, kVideoPin).size(), 250u);

    // The rest arrives in steps.
    for (LONGLONG a = static_cast<LONGLONG>(clusters[3].pos); a < p.reader->Total(); a += p.reader->Total() / 9) {
        p.reader->SetAvailable(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    p.reader->SetAvailable(p.reader->Total());
    const auto codes = p.graph.Events({EC_COMPLETE, EC_ERRORABORT});
    EXPECT_EQ(codes.back(), EC_COMPLETE);
    EXPECT_EQ(Graph::Count(codes, EC_STARVATION), 1);
    const auto log = PresentLog::Get().Since(mark);
    ExpectFrames(PresentLog::OfPin(log, kVideoPin), want["video"], 0, true, "video");
    ExpectFrames(PresentLog::OfPin(log, kAudioPin), want["audio"], 0, false, "audio");
    EXPECT_EQ(PresentLog::EosCount(log, kVideoPin), 1);
    EXPECT_EQ(PresentLog::EosCount(log, kAudioPin), 1);
}

// The second half of the clusters reads short once found, as when the file is cut after the
// loader has found every cluster whole: the loader has ended, so the pins that meet the short
// reads end their streams with one error instead of waiting for a cluster that cannot come.
TEST_F(RiftelTest, ClustersFoundWholeThenCutEndEveryPinWithOneError)
{
    const auto bytes = QevTest::ReadFileBytes(Files::Get().Converted());
    const auto clusters = OfId(TopLevel(bytes), MkvId::Cluster);
    ASSERT_GE(clusters.size(), 10u);
    GrowingPlayback p;
    BuildGrowing(p, bytes, static_cast<LONGLONG>(bytes.size()));
    // Only the bodies: the loader reads the clusters' headers, which stay. The last one stays
    // whole, as the loader may read its last byte.
    for (size_t k = clusters.size() / 2; k + 1 < clusters.size(); ++k) {
        const auto body = static_cast<LONGLONG>(clusters[k].body);
        p.reader->Lose(body, body + static_cast<LONGLONG>(clusters[k].size));
    }
    RunToOneError(p.graph, PresentLog::Get().Mark(), {}, 20000);
    EXPECT_EQ(p.graph.LastError(), VFW_E_INVALID_FILE_FORMAT) << std::hex << p.graph.LastError();
    LONGLONG earliest = -1, latest = -1, duration = 0;
    EXPECT_EQ(Seeking(p.outs[0].Get())->GetAvailable(&earliest, &latest), S_OK);
    EXPECT_EQ(Seeking(p.outs[0].Get())->GetDuration(&duration), S_OK);
    EXPECT_EQ(latest, duration) << "every cluster was found";
}

TEST_F(RiftelTest, StopThenRunGoesOnFromWhereItStopped)
{
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string path = Files::Get().Converted();
    auto want = ProbePackets(path);
    const auto bytes = QevTest::ReadFileBytes(path);
    const auto clusters = OfId(TopLevel(bytes), MkvId::Cluster);
    GrowingPlayback p;
    BuildGrowing(p, bytes, static_cast<LONGLONG>(clusters[clusters.size() / 2].pos));
    const size_t mark = PresentLog::Get().Mark();
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    WaitVideoAtRest(p.graph, mark); // both pins wait for the next cluster
    ASSERT_EQ(p.graph.Control()->Stop(), S_OK);
    const size_t half = PresentLog::OfPin(PresentLog::Get().Since(mark), kVideoPin).size();
    EXPECT_GT(half, 0u);
    EXPECT_LT(half, 250u);
    p.reader->SetAvailable(p.reader->Total());
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE);
    const auto log = PresentLog::Get().Since(mark);
    ExpectFrames(PresentLog::OfPin(log, kVideoPin), want["video"], 0, true, "video");
    ExpectFrames(PresentLog::OfPin(log, kAudioPin), want["audio"], 0, false, "audio");
}

TEST_F(RiftelTest, SeeksThroughThePins)
{
    QEV_REQUIRE_TOOL("ffprobe");
    const std::string path = Files::Get().Converted();
    auto want = ProbePackets(path);
    Playback p;
    ASSERT_EQ(BuildAsync(p, path), S_OK);
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    ASSERT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE); // every cluster loaded

    const auto vSeek = Seeking(p.outs[0].Get());
    const auto aSeek = Seeking(p.outs[1].Get());

    // Both pins sent the same absolute position, while running: one cluster, one time base.
    struct Case {
        LONGLONG pos;
    };
    for (LONGLONG pos : {LONGLONG(55000000), LONGLONG(0), LONGLONG(90000000)}) {
        const size_t mark = PresentLog::Get().Mark();
        LONGLONG cur = pos;
        ASSERT_EQ(vSeek->SetPositions(&cur, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, nullptr,
                                      AM_SEEKING_NoPositioning),
                  S_OK);
        const LONGLONG vCurrent = cur;
        cur = pos;
        ASSERT_EQ(aSeek->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
        WaitEnded(p.graph, mark);
        const auto log = PresentLog::Get().Since(mark);
        const auto gotV = PresentLog::OfPin(log, kVideoPin);
        const auto gotA = PresentLog::OfPin(log, kAudioPin);
        ASSERT_FALSE(gotV.empty());
        ASSERT_FALSE(gotA.empty());
        const size_t v0 = IndexOf(want["video"], gotV[0].crc);
        const size_t a0 = IndexOf(want["audio"], gotA[0].crc);
        ASSERT_LT(v0, want["video"].size());
        EXPECT_TRUE(want["video"][v0].key);
        EXPECT_LE(want["video"][v0].pts * 10000, std::max<LONGLONG>(pos, 50000));
        EXPECT_GT(want["video"][v0].pts * 10000, pos - 15000000);
        EXPECT_EQ(vCurrent, pos == 0 ? 0 : want["video"][v0].pts * 10000);
        const long long vOff = ExpectFrames(gotV, want["video"], v0, true, "video");
        const long long aOff = ExpectFrames(gotA, want["audio"], a0, false, "audio");
        EXPECT_EQ(vOff, aOff) << pos;
        EXPECT_EQ(PresentLog::EosCount(log, kVideoPin), 1);
        EXPECT_EQ(PresentLog::EosCount(log, kAudioPin), 1);
    }

    // Two relative seeks of +3 s in a row move twice, also for a second pin that follows.
    ASSERT_EQ(p.graph.Control()->Stop(), S_OK);
    LONGLONG cur = 0;
    vSeek->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    aSeek->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    LONGLONG v1 = 30000000, v2 = 30000000, a1 = 30000000, a2 = 30000000;
    const DWORD rel = AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime;
    ASSERT_EQ(vSeek->SetPositions(&v1, rel, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(aSeek->SetPositions(&a1, rel, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(vSeek->SetPositions(&v2, rel, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(aSeek->SetPositions(&a2, rel, nullptr, AM_SEEKING_NoPositioning), S_OK);
    EXPECT_GT(v1, 15000000);
    EXPECT_GT(v2, v1 + 15000000);
    EXPECT_GT(a2, a1 + 15000000);
    EXPECT_LE(a1, v1 + 10000000) << "the audio pin used the video pin's cluster";
}

// A segment without any cluster: the start-up transition ends at once and each pin ends its
// stream.
TEST_F(RiftelTest, SegmentWithoutClusters)
{
    auto d = QevTest::ReadFileBytes(Files::Get().Converted());
    for (const auto& c : OfId(TopLevel(d), MkvId::Cluster))
        Hide(d, c);
    Playback p;
    BuildAsync(p, Save("noclusters.mkv", d));
    ASSERT_EQ(p.opened, S_OK);
    const size_t mark = PresentLog::Get().Mark();
    ASSERT_TRUE(SUCCEEDED(p.graph.Control()->Pause()));
    FILTER_STATE state;
    EXPECT_EQ(p.filter->GetState(60000, &state), S_OK);
    ASSERT_EQ(p.graph.Control()->Run(), S_OK);
    EXPECT_EQ(p.graph.Events({EC_COMPLETE, EC_ERRORABORT}).back(), EC_COMPLETE);
    const auto log = PresentLog::Get().Since(mark);
    EXPECT_EQ(PresentLog::EosCount(log, kVideoPin), 1);
    EXPECT_EQ(PresentLog::EosCount(log, kAudioPin), 1);
    EXPECT_TRUE(PresentLog::OfPin(log, kVideoPin).empty());
}

// Outside a graph: an allocator the downstream pin refuses leaves it disconnected again, and
// starvation has no one to tell but still holds the transition until a cluster arrives.
TEST_F(RiftelTest, WithoutAGraph)
{
    const auto bytes = QevTest::ReadFileBytes(Files::Get().Converted());
    const auto clusters = OfId(TopLevel(bytes), MkvId::Cluster);
    ASSERT_GE(clusters.size(), 4u);
    GrowingReader* reader = new GrowingReader(bytes);
    reader->SetAvailable(static_cast<LONGLONG>(clusters[0].pos));
    ComPtr<IBaseFilter> f = Create();
    const AM_MEDIA_TYPE mt = StreamType();
    ASSERT_EQ(Input(f.Get())->ReceiveConnection(reader, &mt), S_OK);
    const auto outs = Graph::Pins(f.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(outs.size(), 2u);

    FakeSink refusing;
    refusing.notifyResult = E_FAIL;
    EXPECT_EQ(outs[0]->Connect(&refusing, nullptr), E_FAIL);
    EXPECT_EQ(refusing.disconnects, 1) << "told to let go of the half-made connection";
    ComPtr<IPin> peer;
    EXPECT_EQ(outs[0]->ConnectedTo(peer.GetAddressOf()), VFW_E_NOT_CONNECTED);

    FakeSink sink;
    ASSERT_EQ(outs[0]->Connect(&sink, nullptr), S_OK);
    ASSERT_EQ(f->Pause(), S_OK);
    FILTER_STATE state;
    EXPECT_EQ(f->GetState(50, &state), VFW_S_STATE_INTERMEDIATE);
    reader->SetAvailable(reader->Total());
    EXPECT_EQ(f->GetState(60000, &state), S_OK);
    EXPECT_TRUE(sink.WaitEndOfStream());
    EXPECT_EQ(sink.endOfStreams, 1);
    EXPECT_EQ(sink.received, 250);
    ASSERT_EQ(f->Stop(), S_OK);
    EXPECT_EQ(Input(f.Get())->Disconnect(), S_OK); // disconnects the sink directly, there is no graph
    EXPECT_GE(sink.disconnects, 1);
    reader->Release();
}

TEST_F(RiftelTest, Registration)
{
    QevTest::TempDir dir;
    const std::string reg = dir / "registry.qreg";
    RegSvr(reg, "Riftel.so");
    RegSvr(reg, "Riftel.so");
    {
        OtherRegistry other(reg);
        ComPtr<IFilterMapper2> mapper;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2, mapper.AsOut()), S_OK);
        const GUID types[2] = {MEDIATYPE_Stream, Riftel::MEDIASUBTYPE_Matroska};
        ComPtr<IEnumMoniker> e;
        ASSERT_EQ(mapper->EnumMatchingFilters(e.GetAddressOf(), 0, FALSE, 0, TRUE, 1, types, nullptr, nullptr, FALSE,
                                              FALSE, 0, nullptr, nullptr, nullptr),
                  S_OK);
        bool found = false;
        for (;;) {
            ComPtr<IMoniker> m;
            if (e->Next(1, m.GetAddressOf(), nullptr) != S_OK)
                break;
            ComPtr<IQevFilterMoniker> info;
            ASSERT_EQ(m.As(IID_IQevFilterMoniker, info), S_OK);
            CLSID clsid;
            DWORD merit = 0;
            info->GetClassID(&clsid);
            info->GetMerit(&merit);
            if (clsid == Riftel::CLSID_Riftel) {
                found = true;
                EXPECT_EQ(merit, MERIT_NORMAL);
                LPWSTR name = nullptr;
                info->GetFriendlyName(&name);
                EXPECT_EQ(std::wstring(name), L"Qev MKV Splitter Filter");
                CoTaskMemFree(name);
            }
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(other.MkvSourceFilter(), L"") << "the splitter claims no extension";
    }
    // Unregistering leaves an entry that names another filter, twice over.
    RegSvr(reg, "Fontar.so");
    RegSvr(reg, "Riftel.so", true);
    RegSvr(reg, "Riftel.so", true);
    EXPECT_EQ(OtherRegistry(reg).MkvSourceFilter(), L"{480D518C-9A66-4888-9AA7-20244C69DCA6}");
    // One that names the splitter goes.
    RegSvr(reg, "Riftel.so");
    OtherRegistry(reg).SetMkvSourceFilter(L"{8029BB50-DBFD-48FF-9662-76D23EBC58B1}");
    RegSvr(reg, "Riftel.so", true);
    EXPECT_EQ(OtherRegistry(reg).MkvSourceFilter(), L"");
}

} // namespace
