// CEnumPins: the enumerator a filter hands out from IBaseFilter::EnumPins. It works on a snapshot
// of the filter's pins taken when it is made, holding a reference on each, so pins added or
// removed later are not seen and the enumerator never reports being out of sync.
#pragma once

#include <vector>

#include "common/tenumxxx.h"
#include "qev/dshow.h"

class CEnumPins : public TEnumXXX<IEnumPins, IPin*> {
public:
    // A new enumerator over the count pins of the array, in array order.
    static HRESULT Create(IPin* const* pins, ULONG count, IEnumPins** ppEnum);

    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

protected:
    CEnumPins() = default;
    ~CEnumPins() override;
    HRESULT GetCount(ULONG& count) override;
    HRESULT GetItem(ULONG i, IPin*& item) override;
    void ReleaseItems(IPin** items, ULONG n) override;

private:
    // Fills the snapshot and takes a reference on each pin; false when memory ran out.
    bool Init(IPin* const* pins, ULONG count);

    std::vector<IPin*> m_pins;
};
