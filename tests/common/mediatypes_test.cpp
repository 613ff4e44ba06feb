// Media-type copies and the CMediaTypes list with its live enumerator.
#include <gtest/gtest.h>

#include <cstring>

#include "common/comptr.h"
#include "common/mediatypes.h"

namespace {

// The pin that owns a list: the enumerator keeps it alive by its references.
class OwnerPin : public IPin {
public:
    // Starts at 1 for the test itself. Release never deletes the pin, which is a member of the
    // fixture, so the count can be read after every enumerator is gone.
    LONG refs = 1;
    CMediaTypes types;

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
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
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** pp) override { return types.CreateEnum(this, pp); }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }
};

// A media type whose format block is `size` bytes of `fill`, in a task-allocated block.
AM_MEDIA_TYPE MakeType(const GUID& subtype, ULONG size, BYTE fill)
{
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = subtype;
    // Values other than zero, so that a copy which drops one of these fields is caught by
    // SameFields.
    mt.bTemporalCompression = TRUE;
    mt.lSampleSize = 7;
    mt.formattype = size ? FORMAT_VideoInfo : FORMAT_None;
    mt.pUnk = reinterpret_cast<IUnknown*>(0x1234); // carried, never counted
    mt.cbFormat = size;
    if (size) {
        mt.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(size));
        std::memset(mt.pbFormat, fill, size);
    }
    return mt;
}

// Compares format blocks by content and not by address, so a deep copy counts as equal. With a
// size of 0 the pointers are not looked at, since they may be null or stale.
bool SameFields(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b)
{
    return a.majortype == b.majortype && a.subtype == b.subtype && a.bFixedSizeSamples == b.bFixedSizeSamples &&
           a.bTemporalCompression == b.bTemporalCompression && a.lSampleSize == b.lSampleSize &&
           a.formattype == b.formattype && a.pUnk == b.pUnk && a.cbFormat == b.cbFormat &&
           (a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}

TEST(MediaTypeFunctions, CopyIsDeepAndFreeKeepsTheStructure)
{
    AM_MEDIA_TYPE src = MakeType(MEDIASUBTYPE_MPEG2_VIDEO, 88, 0xAB);
    AM_MEDIA_TYPE dst;
    // Fills the target with a pattern first, so a field that the copy leaves unset would differ
    // from the source.
    std::memset(&dst, 0xCD, sizeof dst);
    ASSERT_EQ(MediaTypeCopy(src, dst), S_OK);
    EXPECT_TRUE(SameFields(src, dst));
    EXPECT_NE(dst.pbFormat, src.pbFormat);

    // Writing to the copy must not reach the source, which shows that the two blocks are separate
    // memory.
    dst.pbFormat[0] = 0;
    EXPECT_EQ(src.pbFormat[0], 0xAB);

    // Releases only the format block and clears its pointer and size; the other fields remain, and
    // the structure itself is on the stack.
    MediaTypeFree(dst);
    EXPECT_EQ(dst.pbFormat, nullptr);
    EXPECT_EQ(dst.cbFormat, 0u);
    EXPECT_EQ(dst.subtype, MEDIASUBTYPE_MPEG2_VIDEO);
    MediaTypeFree(src);
}

TEST(MediaTypeFunctions, CopyWithoutFormatBlockGivesNullFormat)
{
    AM_MEDIA_TYPE src = MakeType(MEDIASUBTYPE_DOLBY_AC3, 0, 0);
    // This source must not be passed to MediaTypeFree, as the pointer was never allocated.
    src.pbFormat = reinterpret_cast<BYTE*>(0x1); // stale pointer with no size: not copied
    AM_MEDIA_TYPE dst;
    ASSERT_EQ(MediaTypeCopy(src, dst), S_OK);
    EXPECT_EQ(dst.pbFormat, nullptr);
    EXPECT_EQ(dst.cbFormat, 0u);
}

TEST(MediaTypeFunctions, CreateAndDelete)
{
    AM_MEDIA_TYPE src = MakeType(MEDIASUBTYPE_MPEG2_VIDEO, 16, 1);
    AM_MEDIA_TYPE* pmt = nullptr;
    ASSERT_EQ(MediaTypeCreate(src, &pmt), S_OK);
    ASSERT_NE(pmt, nullptr);
    EXPECT_TRUE(SameFields(src, *pmt));
    // Releases the format block and the structure, both of which were allocated by
    // MediaTypeCreate. src still owns its own block and is freed separately.
    MediaTypeDelete(pmt);
    MediaTypeDelete(nullptr);
    MediaTypeFree(src);
}

class MediaTypesTest : public ::testing::Test {
protected:
    OwnerPin pin;
    const GUID subtypes[3] = {MEDIASUBTYPE_MPEG2_VIDEO, MEDIASUBTYPE_DOLBY_AC3, MEDIASUBTYPE_MPEG2_AUDIO};

    void SetUp() override
    {
        // Gives each element its own subtype, size and fill: 10 bytes of 0, 20 of 1 and 30 of 2. A
        // mixed-up index then shows in any of the three.
        for (int i = 0; i < 3; ++i) {
            AM_MEDIA_TYPE mt = MakeType(subtypes[i], 10 * (i + 1), static_cast<BYTE>(i));
            ASSERT_EQ(pin.types.Add(mt), S_OK);
            MediaTypeFree(mt); // the list holds its own copy
        }
    }
};

TEST_F(MediaTypesTest, ListOwnsDeepCopies)
{
    ASSERT_EQ(pin.types.Size(), 3u);
    EXPECT_FALSE(pin.types.Empty());
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(pin.types[i].subtype, subtypes[i]);
        EXPECT_EQ(pin.types[i].cbFormat, 10 * (i + 1));
        EXPECT_EQ(pin.types[i].pbFormat[0], i);
    }

    AM_MEDIA_TYPE out;
    ASSERT_EQ(pin.types.Copy(1, &out), S_OK);
    EXPECT_TRUE(SameFields(out, pin.types[1]));
    EXPECT_NE(out.pbFormat, pin.types[1].pbFormat);
    MediaTypeFree(out);
    // With three elements the last valid index is 2, so 3 is the first one refused.
    EXPECT_EQ(pin.types.Copy(3, &out), E_INVALIDARG);

    EXPECT_EQ(pin.types.Clear(), S_OK);
    EXPECT_TRUE(pin.types.Empty());
}

TEST_F(MediaTypesTest, TypesFromNextAreTheCallersToDelete)
{
    Qev::ComPtr<IEnumMediaTypes> e;
    ASSERT_EQ(pin.EnumMediaTypes(&e), S_OK);
    AM_MEDIA_TYPE* got[5] = {};
    ULONG fetched = 0;
    // Asking for more than is left is not an error: S_FALSE comes with the three remaining types,
    // and fetched tells how many entries the caller has to delete.
    ASSERT_EQ(e->Next(5, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_TRUE(SameFields(*got[i], pin.types[i]));
        EXPECT_NE(got[i]->pbFormat, pin.types[i].pbFormat);
        // Spoils the caller's copy on purpose, so the loop at the end can show that the list kept
        // its own bytes.
        got[i]->pbFormat[0] = 0xEE;
        MediaTypeDelete(got[i]);
    }
    // The list is intact.
    for (ULONG i = 0; i < 3; ++i)
        EXPECT_EQ(pin.types[i].pbFormat[0], i);
}

TEST_F(MediaTypesTest, EnumeratorHoldsThePinAndReadsTheListLive)
{
    Qev::ComPtr<IEnumMediaTypes> e;
    ASSERT_EQ(pin.types.CreateEnum(&pin, &e), S_OK);
    EXPECT_EQ(pin.refs, 2);

    AM_MEDIA_TYPE* got = nullptr;
    // The pointer for the fetched count may be null when a single element is requested, because
    // the result code already tells whether it arrived.
    ASSERT_EQ(e->Next(1, &got, nullptr), S_OK);
    MediaTypeDelete(got);
    ASSERT_EQ(e->Next(1, &got, nullptr), S_OK);
    MediaTypeDelete(got);

    // A clone after two Next calls continues with the third element and holds the pin too.
    Qev::ComPtr<IEnumMediaTypes> clone;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    EXPECT_EQ(pin.refs, 3);
    ASSERT_EQ(clone->Next(1, &got, nullptr), S_OK);
    EXPECT_EQ(got->subtype, subtypes[2]);
    MediaTypeDelete(got);

    // A type added later is seen by an enumerator made earlier.
    AM_MEDIA_TYPE extra = MakeType(FORMAT_None, 0, 0);
    ASSERT_EQ(pin.types.Add(extra), S_OK);
    // For more than one element the fetched count is required. The refused call must not move the
    // position: the enumerator stays at index 2, and the next call returns elements 2 and 3 of the
    // now four.
    ASSERT_EQ(e->Next(2, &got, nullptr), E_INVALIDARG);
    ULONG fetched = 0;
    AM_MEDIA_TYPE* two[2] = {};
    ASSERT_EQ(e->Next(2, two, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    MediaTypeDelete(two[0]);
    MediaTypeDelete(two[1]);

    // A position beyond a shrunken list ends the enumeration.
    pin.types.Clear();
    // The clone stands at index 3 while the list is empty, so the position has to be checked
    // against the current size.
    EXPECT_EQ(clone->Next(1, &got, nullptr), S_FALSE);
    EXPECT_EQ(clone->Skip(1), S_FALSE);
    EXPECT_EQ(clone->Reset(), S_OK);
    // Even from the start there is nothing to return, so a successful Reset is followed by
    // S_FALSE.
    EXPECT_EQ(clone->Next(1, &got, nullptr), S_FALSE);

    e = nullptr;
    clone = nullptr;
    // Both enumerators have given back their references, 3 down to 1, which leaves the one the pin
    // started with.
    EXPECT_EQ(pin.refs, 1);
}

TEST_F(MediaTypesTest, CreateEnumAndQueryInterface)
{
    EXPECT_EQ(pin.types.CreateEnum(&pin, nullptr), E_POINTER);
    Qev::ComPtr<IEnumMediaTypes> e;
    ASSERT_EQ(pin.types.CreateEnum(&pin, &e), S_OK);
    Qev::ComPtr<IEnumMediaTypes> same;
    EXPECT_EQ(e->QueryInterface(IID_IEnumMediaTypes, same.AsOut()), S_OK);
    EXPECT_EQ(same.Get(), e.Get());
    // Starts out non-null so that the check below proves the failed query cleared it.
    void* pv = &pv;
    EXPECT_EQ(e->QueryInterface(IID_IEnumPins, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
}

} // namespace
