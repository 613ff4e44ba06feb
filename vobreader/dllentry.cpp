// The Spindra module: an in-process COM server for the VOB set reader. Registered with merit
// "do not use", so graphs never pick it on their own; Torvane creates it by class identifier.
#include "common/classids.h"
#include "common/dllserver.h"
#include "qev/versioninfo.h"
#include "vobreader/filter.h"

QEV_VERSION_INFO()

namespace {

const REGPINTYPES s_outTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}};
const REGFILTERPINS s_pins[] = {
    {nullptr, FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, s_outTypes},
};
const Qev::DllServerInfo s_info = {
    &CLSID_Spindra, L"Qev VTS (VOB) Reader Filter",
    L"Qev.Spindra", MERIT_DO_NOT_USE,
    s_pins,         1,
    nullptr,        nullptr,
    nullptr,        nullptr,
};

} // namespace

QEV_DLL_SERVER(s_info, Spindra::Filter::CreateInstance)
