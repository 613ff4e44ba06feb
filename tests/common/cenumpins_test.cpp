// CEnumPins, and through it the Next/Skip/Reset/Clone rules every enumerator of the framework
// shares: a snapshot that holds a reference on each pin and hands out a new one per element.
#include <gtest/gtest.h>

#include <vector>

#include "common/cenumpins.h"
#include "common/comptr.h"

namespace {

// A pin that only counts its references; the enumerator calls nothing else.
class CountedPin : public IPin {
public:
    // The initial 1 stands for the test's own hold on the pin, so a count of 1 means nobody else
    // holds it. Reaching zero destroys nothing, which lets these pins live as fixture members or
    // on the stack.
    LONG refs = 1;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // A successful query hands out a new reference that the caller has to release; any other
        // interface gets a null pointer and no reference.
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP ConnectedTo(IPin**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }
};

class EnumPinsTest : public ::testing::Test {
protected:
    CountedPin pins[3];
    IPin* array[3] = {&pins[0], &pins[1], &pins[2]};

    // The enumerator's snapshot raises each pin's count from 1 to 2, and dropping the returned
    // pointer brings it back. EXPECT is used because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    Qev::ComPtr<IEnumPins> Make()
    {
        Qev::ComPtr<IEnumPins> e;
        EXPECT_EQ(CEnumPins::Create(array, 3, &e), S_OK);
        return e;
    }

    // Fetches up to 8 pins with Next(c), releases them, and returns them in order.
    static std::vector<IPin*> Fetch(IEnumPins* e, ULONG c, HRESULT expected)
    {
        // Eight slots bound the count a caller may pass. The fixture has three pins, so asking for
        // 5 still shows what happens past the end.
        IPin* got[8] = {};
        // With three pins, 99 can't be a real result. Next has to store the count on the S_FALSE
        // path as well, since the vector below takes its length from it.
        ULONG fetched = 99;
        EXPECT_EQ(e->Next(c, got, &fetched), expected);
        std::vector<IPin*> r(got, got + fetched);
        // Next gave out one reference per element, so each goes back here. The pointers stay
        // usable for comparison because Release doesn't delete a CountedPin.
        for (IPin* p : r)
            p->Release();
        return r;
    }

    void ExpectAllReferencesBack()
    {
        for (auto& p : pins)
            EXPECT_EQ(p.refs, 1);
    }
};

// One step of a script run against a fresh enumerator over three pins.
struct Step {
    // Reset ignores the count, and Skip and Reset leave the list of fetched pins empty.
    enum Op { Next, Skip, Reset } op;
    ULONG count;
    HRESULT result;
    std::vector<int> fetched; // indices of the pins Next returns
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(EnumPinsTest, NextSkipResetFollowTheirResultRules)
{
    // S_OK means the full count was delivered or skipped, S_FALSE that the list ended first; the
    // position then stays at the end. Next for 5 of three pins gives 0, 1, 2 and S_FALSE, while
    // Skip of exactly 3 is still S_OK. In the last script, position 2 plus 0xFFFFFFFF would wrap
    // to 1 in 32 bits and the following Next would return pin 1, so the test demands S_FALSE and
    // no pin.
    const Script scripts[] = {
        {"next one at a time",
         {{Step::Next, 1, S_OK, {0}},
          {Step::Next, 1, S_OK, {1}},
          {Step::Next, 1, S_OK, {2}},
          {Step::Next, 1, S_FALSE, {}}}},
        {"next past the end", {{Step::Next, 5, S_FALSE, {0, 1, 2}}, {Step::Next, 1, S_FALSE, {}}}},
        {"next all exactly", {{Step::Next, 3, S_OK, {0, 1, 2}}, {Step::Next, 2, S_FALSE, {}}}},
        {"next zero", {{Step::Next, 0, S_OK, {}}, {Step::Next, 1, S_OK, {0}}}},
        {"skip to the end", {{Step::Skip, 3, S_OK, {}}, {Step::Next, 1, S_FALSE, {}}}},
        {"skip past the end", {{Step::Skip, 4, S_FALSE, {}}, {Step::Next, 1, S_FALSE, {}}}},
        {"skip then next", {{Step::Skip, 1, S_OK, {}}, {Step::Next, 4, S_FALSE, {1, 2}}}},
        {"reset starts over",
         {{Step::Skip, 4, S_FALSE, {}}, {Step::Reset, 0, S_OK, {}}, {Step::Next, 2, S_OK, {0, 1}}}},
        {"skip far does not wrap",
         {{Step::Skip, 2, S_OK, {}}, {Step::Skip, 0xFFFFFFFFu, S_FALSE, {}}, {Step::Next, 1, S_FALSE, {}}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // Each script gets a new enumerator, so no position carries over from the script before.
        auto e = Make();
        for (const Step& step : script.steps) {
            switch (step.op) {
            case Step::Next: {
                std::vector<IPin*> expected;
                for (int i : step.fetched)
                    expected.push_back(array[i]);
                EXPECT_EQ(Fetch(e.Get(), step.count, step.result), expected);
                break;
            }
            case Step::Skip:
                EXPECT_EQ(e->Skip(step.count), step.result);
                break;
            case Step::Reset:
                EXPECT_EQ(e->Reset(), step.result);
                break;
            }
        }
        // The snapshot must go before the counts are checked; while it lives, each pin stands at
        // 2.
        e = nullptr;
        ExpectAllReferencesBack();
    }
}

TEST_F(EnumPinsTest, NextChecksItsArguments)
{
    auto e = Make();
    IPin* got[2] = {};
    ULONG fetched = 7;
    // Asking for nothing succeeds, and the count is still written: 7 becomes 0.
    EXPECT_EQ(e->Next(0, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    // With more than one element wanted and no count, the caller couldn't tell how many slots were
    // filled.
    EXPECT_EQ(e->Next(2, got, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);
    // One element may be asked for without a count.
    EXPECT_EQ(e->Next(1, got, nullptr), S_OK);
    // Getting the first pin here also shows that the zero-length and the two rejected calls left
    // the position alone.
    EXPECT_EQ(got[0], array[0]);
    got[0]->Release();
}

TEST_F(EnumPinsTest, CloneStartsAtTheSourcePositionAndIsIndependent)
{
    auto e = Make();
    // Two single fetches put the source at position 2, with one pin left.
    Fetch(e.Get(), 1, S_OK);
    Fetch(e.Get(), 1, S_OK);

    Qev::ComPtr<IEnumPins> clone;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    e = nullptr; // the clone has its own references
    // One reference is the pin's own and one is the clone's; the source has given its own back.
    EXPECT_EQ(pins[0].refs, 2);

    EXPECT_EQ(Fetch(clone.Get(), 1, S_OK), std::vector<IPin*>{array[2]});
    // Reset takes a clone to the start of the list, not to the position it was cloned at.
    EXPECT_EQ(clone->Reset(), S_OK);
    EXPECT_EQ(Fetch(clone.Get(), 3, S_OK), (std::vector<IPin*>{array[0], array[1], array[2]}));
    EXPECT_EQ(clone->Clone(nullptr), E_POINTER);
    clone = nullptr;
    ExpectAllReferencesBack();
}

TEST_F(EnumPinsTest, SnapshotHoldsAReferenceOnEachPinAndIgnoresLaterChanges)
{
    auto e = Make();
    for (auto& p : pins)
        EXPECT_EQ(p.refs, 2);

    // The filter's own array changes; the enumerator still lists what it saw.
    CountedPin other;
    array[1] = &other;
    EXPECT_EQ(Fetch(e.Get(), 3, S_OK), (std::vector<IPin*>{&pins[0], &pins[1], &pins[2]}));
    // Replacing the array slot reached neither the snapshot nor this pin, so its count is still
    // the initial one.
    EXPECT_EQ(other.refs, 1);

    e = nullptr;
    ExpectAllReferencesBack();
}

TEST_F(EnumPinsTest, CreateAndQueryInterface)
{
    EXPECT_EQ(CEnumPins::Create(array, 3, nullptr), E_POINTER);

    Qev::ComPtr<IEnumPins> empty;
    // A null array is accepted together with a count of zero and gives a working, empty
    // enumerator.
    ASSERT_EQ(CEnumPins::Create(nullptr, 0, &empty), S_OK);
    IPin* got = nullptr;
    EXPECT_EQ(empty->Next(1, &got, nullptr), S_FALSE);
    // Skipping nothing counts as fully done, even where the list is already at its end.
    EXPECT_EQ(empty->Skip(0), S_OK);

    auto e = Make();
    Qev::ComPtr<IUnknown> unk;
    EXPECT_EQ(e->QueryInterface(IID_IUnknown, unk.AsOut()), S_OK);
    Qev::ComPtr<IEnumPins> same;
    EXPECT_EQ(e->QueryInterface(IID_IEnumPins, same.AsOut()), S_OK);
    EXPECT_EQ(same.Get(), e.Get());
    // The pointer starts out non-null, so the check below can tell that a failed query cleared it.
    void* pv = &pv;
    EXPECT_EQ(e->QueryInterface(IID_IEnumMediaTypes, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(e->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

} // namespace
