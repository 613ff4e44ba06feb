// Tracks whose parser may cut a group of samples outside the filter lock, on the input's own
// thread, so that one track's parsing does not hold up the others' muxing. The input pin asks
// BeginParse under the lock, feeds the group with ParseSample without it, then takes the lock
// again for TakeParsed. The pin sees to it that the track is neither flushed nor destroyed while
// a group is being parsed.
#pragma once

#include "qev/dshow.h"

namespace Plaitor {

class ParseAhead {
public:
    // Under the filter lock, before a group: S_OK when its samples may be parsed without the
    // lock; S_FALSE when they are to be received one by one under it (no file open, a format the
    // track cannot carry, the output failed), which reports what each sample does.
    virtual HRESULT BeginParse() = 0;
    // Without the filter lock: feeds one sample's bytes to the parser; nothing but the parser's
    // own state is touched. S_OK, S_FALSE when the parser takes no more data, or the error of a
    // sample without readable data.
    virtual HRESULT ParseSample(IMediaSample* pSample) = 0;
    // Under the filter lock again: queues the frames the group completed. S_OK, or an error
    // (the output's latched failure among them).
    virtual HRESULT TakeParsed() = 0;

protected:
    ~ParseAhead() = default;
};

} // namespace Plaitor
