// Torvane's notes: the printed forms and their order, and collecting them from the filters of a
// real graph through IQevNotes.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/notes.h"
#include "common/comptr.h"
#include "testsupport.h"

namespace {

// Adds the notes out of time order and prints the same object twice, so the script and console
// forms can be compared and Print is shown to leave the notes in place.
TEST(Notes, PrintsOneLinePerNoteInTimeOrderInBothForms)
{
    Notes notes;
    EXPECT_TRUE(notes.Empty());
    notes.Add(50000000, L"at five");
    notes.Add(QEV_NOTE_NO_TIME, L"no time\nsecond line");
    notes.Add(10000000, L"at one");
    notes.Add(50000000, L"also at five");
    std::wostringstream script, console;
    notes.Print(script, true);
    notes.Print(console, false);
    // The untimed note comes first, then 10000000, then the two at 50000000 in the order they were
    // added. The line break inside the untimed note becomes a space, since a reader of the script
    // form takes one line as one note.
    EXPECT_EQ(script.str(), L"NOTE=no time second line\nNOTE=at one\nNOTE=at five\nNOTE=also at five\n");
    EXPECT_EQ(console.str(), L"Note: no time second line\nNote: at one\nNote: at five\nNote: also at five\n");
    std::wostringstream none;
    Notes().Print(none, true);
    EXPECT_EQ(none.str(), L"");
}

// A pinless filter that keeps the given notes and offers them through IQevNotes.
class NotingFilter : public IBaseFilter, public IQevNotes {
public:
    explicit NotingFilter(std::vector<std::wstring> notes) : m_notes(std::move(notes)) {}
    // Both bases derive from IUnknown, so the cast chooses which one the caller gets; IUnknown
    // itself is always answered through IBaseFilter, which keeps the object's identity the same
    // for every query. AddRef isn't called here because the counts below are fixed.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IPersist || riid == IID_IMediaFilter)
            *ppv = static_cast<IBaseFilter*>(this);
        else if (riid == IID_IQevNotes)
            *ppv = static_cast<IQevNotes*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    // The filters are local variables of the test, so the counts are constants: Release never
    // reaches zero and never deletes.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Gives note `index` the time of `index` seconds in 100 ns units, so index 1 yields 10000000.
    // Past the last note it returns S_FALSE with a null text and leaves *pTime alone, which tells
    // the caller to stop. The text is allocated with CoTaskMemAlloc and belongs to the caller.
    STDMETHODIMP GetNote(ULONG index, REFERENCE_TIME* pTime, LPWSTR* ppText) override
    {
        *ppText = nullptr;
        if (index >= m_notes.size())
            return S_FALSE;
        *pTime = static_cast<REFERENCE_TIME>(index) * 10000000;
        const std::wstring& t = m_notes[index];
        *ppText = static_cast<LPWSTR>(CoTaskMemAlloc((t.size() + 1) * sizeof(wchar_t)));
        std::copy(t.c_str(), t.c_str() + t.size() + 1, *ppText);
        return S_OK;
    }
    STDMETHODIMP EnumPins(IEnumPins** pp) override
    {
        *pp = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetClassID(CLSID*) override { return E_NOTIMPL; }
    STDMETHODIMP Stop() override { return S_OK; }
    STDMETHODIMP Pause() override { return S_OK; }
    STDMETHODIMP Run(REFERENCE_TIME) override { return S_OK; }
    STDMETHODIMP GetState(DWORD, FILTER_STATE*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSyncSource(IReferenceClock*) override { return S_OK; }
    STDMETHODIMP GetSyncSource(IReferenceClock**) override { return E_NOTIMPL; }
    STDMETHODIMP FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return S_OK; }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

private:
    std::vector<std::wstring> m_notes;
};

TEST(Notes, CollectsTheNotesOfEveryFilterThatKeepsThem)
{
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    {
        Qev::ComPtr<IFilterGraph> pGraph;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IFilterGraph, pGraph.AsOut()),
                  S_OK);
        // Times restart at 0 in each filter: a0 and b0 are at 0, a1 at one second. The quiet
        // filter answers S_FALSE at index 0.
        NotingFilter a({L"a0", L"a1"}), b({L"b0"}), quiet({});
        ASSERT_TRUE(SUCCEEDED(pGraph->AddFilter(&a, L"a")));
        ASSERT_TRUE(SUCCEEDED(pGraph->AddFilter(&b, L"b")));
        ASSERT_TRUE(SUCCEEDED(pGraph->AddFilter(&quiet, L"quiet")));
        Notes notes;
        notes.Collect(pGraph.Get());
        std::wostringstream out;
        notes.Print(out, true);
        // a0 and b0 share time 0: each filter's own order is kept, filters in the graph's order.
        const std::wstring text = out.str();
        EXPECT_NE(text.find(L"NOTE=a0\n"), std::wstring::npos);
        EXPECT_NE(text.find(L"NOTE=b0\n"), std::wstring::npos);
        EXPECT_LT(text.find(L"NOTE=a0\n"), text.find(L"NOTE=a1\n"));
        EXPECT_LT(text.find(L"NOTE=b0\n"), text.find(L"NOTE=a1\n"));
        // Exactly three lines: the quiet filter adds none and no note is collected twice.
        EXPECT_EQ(std::count(text.begin(), text.end(), L'\n'), 3);
        // The filters are declared after pGraph and so are destroyed before it; the graph must let
        // go of them first.
        for (IBaseFilter* f : {static_cast<IBaseFilter*>(&a), static_cast<IBaseFilter*>(&b),
                               static_cast<IBaseFilter*>(&quiet)})
            pGraph->RemoveFilter(f);
    }
    // The inner block has ended by now, so pGraph is released while COM is still initialised.
    CoUninitialize();
}

} // namespace
