// The filter mapper over the registry, and Render choosing by merit: registration, matching by
// media type and merit, monikers that create their filter, removal, MERIT_DO_NOT_USE never
// picked, the stand-in only when nothing better is registered.
#include "qev/dshowext.h"
#include "testsupport.h"

namespace {

// Built on first use, which is the initializer of s_registrySet, and kept until the process exits.
// Both tests work on the one registry file in it, so each must unregister whatever it registers.
QevTest::TempDir& Dir()
{
    static QevTest::TempDir dir;
    return dir;
}
// Runs before main, and so before a test asks for the mapper. The comma expression is there only
// for setenv's effect; the final 1 overrides a value inherited from the environment.
const bool s_registrySet = (setenv("QEV_REGISTRY", (Dir() / "registry.qreg").c_str(), 1), true);

// Declare it first in a test: it is then destroyed last, and CoUninitialize runs even when an
// ASSERT leaves the test early.
struct Com {
    Com() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~Com() { CoUninitialize(); }
};

// The caller owns the reference returned and must release it.
IFilterMapper2* Mapper()
{
    IFilterMapper2* m = nullptr;
    EXPECT_EQ(
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2, reinterpret_cast<void**>(&m)),
        S_OK);
    return m;
}

// Registers `clsid` with one input pin of the given type (and an output pin when asked).
HRESULT Register(IFilterMapper2* m, const CLSID& clsid, const wchar_t* name, DWORD merit, const GUID& major,
                 const GUID& minor, bool withOutput = false)
{
    // These structures point to one another and to the caller's GUIDs, so they hold only until
    // Register returns.
    REGPINTYPES in = {&major, &minor};
    REGPINTYPES out = {&MEDIATYPE_Video, &GUID_NULL};
    // The third field tells the direction: FALSE for the input pin, TRUE for the output pin.
    REGFILTERPINS pins[2] = {
        {nullptr, FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, &in},
        {nullptr, FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, &out},
    };
    // Both pins are always filled in; the count decides whether the second is seen. The leading 1
    // is the structure's version, which selects the REGFILTERPINS form.
    REGFILTER2 rf = {1, merit, withOutput ? 2u : 1u, pins};
    return m->RegisterFilter(clsid, name, nullptr, &CLSID_LegacyAmFilterCategory, nullptr, &rf);
}

struct Match {
    std::wstring name;
    CLSID clsid;
    DWORD merit;
};

// Walks the enumerator and copies each moniker's data into a Match, keeping the enumerator's
// order, so that callers can check the ranking by index.
std::vector<Match> Matching(IFilterMapper2* m, DWORD minMerit, const GUID& major, const GUID& minor)
{
    // One media type is a pair of GUIDs, so the count passed below is 1 and not 2.
    GUID types[2] = {major, minor};
    IEnumMoniker* e = nullptr;
    EXPECT_EQ(m->EnumMatchingFilters(&e, 0, FALSE, minMerit, TRUE, 1, types, nullptr, nullptr, FALSE, FALSE, 0, nullptr,
                                     nullptr, nullptr),
              S_OK);
    std::vector<Match> out;
    IMoniker* mk = nullptr;
    while (e->Next(1, &mk, nullptr) == S_OK) {
        IQevFilterMoniker* info = nullptr;
        EXPECT_EQ(mk->QueryInterface(IID_IQevFilterMoniker, reinterpret_cast<void**>(&info)), S_OK);
        Match x;
        // The name comes back in task memory: it is copied into the wstring first and then freed.
        LPWSTR name = nullptr;
        info->GetFriendlyName(&name);
        x.name = name;
        CoTaskMemFree(name);
        info->GetClassID(&x.clsid);
        info->GetMerit(&x.merit);
        info->Release();
        mk->Release();
        out.push_back(x);
    }
    e->Release();
    return out;
}

TEST(FilterMapper, MatchesByTypeAndMeritHighestFirstAndUnregisters)
{
    Com com;
    IFilterMapper2* m = Mapper();
    // The three registrations differ in merit, major type and subtype, so each query below can
    // leave out a different one.
    ASSERT_EQ(Register(m, CLSID_FileWriter, L"Writer", MERIT_UNLIKELY, MEDIATYPE_Stream, GUID_NULL), S_OK);
    ASSERT_EQ(
        Register(m, CLSID_QevPresenter, L"Stand-in", MERIT_PREFERRED, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM),
        S_OK);
    ASSERT_EQ(Register(m, CLSID_AsyncReader, L"Video taker", MERIT_NORMAL, MEDIATYPE_Video, GUID_NULL, true), S_OK);

    std::vector<Match> got = Matching(m, 0, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, L"Stand-in");
    EXPECT_EQ(got[0].merit, MERIT_PREFERRED);
    EXPECT_TRUE(got[1].clsid == CLSID_FileWriter); // a GUID_NULL subtype takes any subtype
    EXPECT_EQ(Matching(m, MERIT_NORMAL, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM).size(), 1u);
    EXPECT_EQ(Matching(m, 0, MEDIATYPE_Stream, MEDIASUBTYPE_DOLBY_AC3).size(), 1u);
    got = Matching(m, 0, MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, L"Video taker");

    // A moniker creates what it names.
    GUID types[2] = {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM};
    IEnumMoniker* e = nullptr;
    ASSERT_EQ(m->EnumMatchingFilters(&e, 0, FALSE, MERIT_PREFERRED, TRUE, 1, types, nullptr, nullptr, FALSE, FALSE, 0,
                                     nullptr, nullptr, nullptr),
              S_OK);
    IMoniker* mk = nullptr;
    ASSERT_EQ(e->Next(1, &mk, nullptr), S_OK);
    IBaseFilter* f = nullptr;
    ASSERT_EQ(mk->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
    CLSID cls;
    f->GetClassID(&cls);
    EXPECT_TRUE(cls == CLSID_QevPresenter);
    f->Release();
    mk->Release();
    e->Release();

    // The other test uses the same registry, and a filter left here could win its Render.
    for (const CLSID* c : {&CLSID_FileWriter, &CLSID_QevPresenter, &CLSID_AsyncReader})
        EXPECT_EQ(m->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *c), S_OK);
    EXPECT_TRUE(Matching(m, 0, GUID_NULL, GUID_NULL).empty());
    m->Release();
}

// Which filter Render puts after an async reader, for a File Writer registered at `merit`.
CLSID RenderedWith(DWORD merit)
{
    IFilterMapper2* m = Mapper();
    // An open subtype lets the writer match whatever kind of stream the reader offers.
    EXPECT_EQ(Register(m, CLSID_FileWriter, L"Writer", merit, MEDIATYPE_Stream, GUID_NULL), S_OK);
    QevTest::TempDir dir;
    const std::string path = dir / "in.bin";
    QevTest::WriteFileBytes(path, "0123456789", 10);
    std::wstring w(path.begin(), path.end());
    IGraphBuilder* g = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, reinterpret_cast<void**>(&g)),
              S_OK);
    IBaseFilter* src = nullptr;
    EXPECT_EQ(g->AddSourceFilter(w.c_str(), L"source", &src), S_OK);
    IPin* out = nullptr;
    src->FindPin(L"Output", &out);
    EXPECT_EQ(g->Render(out), S_OK);
    IPin* peer = nullptr;
    // Stays GUID_NULL if the pin is not connected, which equals neither class the test expects.
    CLSID cls = GUID_NULL;
    if (SUCCEEDED(out->ConnectedTo(&peer))) {
        PIN_INFO info = {};
        peer->QueryPinInfo(&info);
        info.pFilter->GetClassID(&cls);
        // QueryPinInfo hands out a counted reference to the filter; kept, it would outlive the
        // graph.
        info.pFilter->Release();
        peer->Release();
    }
    out->Release();
    src->Release();
    // The pins and the source are released before this, so a count other than 0 means that
    // something still holds the graph.
    EXPECT_EQ(g->Release(), 0u);
    // Clears the way for the next call, which registers the same class with another merit.
    m->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, CLSID_FileWriter);
    m->Release();
    return cls;
}

TEST(FilterMapper, RenderTakesTheBestRegisteredFilterAndNeverOneMarkedDoNotUse)
{
    Com com;
    EXPECT_TRUE(RenderedWith(MERIT_PREFERRED) == CLSID_FileWriter);
    EXPECT_TRUE(RenderedWith(MERIT_DO_NOT_USE) == CLSID_QevPresenter);
    EXPECT_TRUE(RenderedWith(MERIT_UNLIKELY) == CLSID_QevPresenter); // the stand-in is better
}

} // namespace
