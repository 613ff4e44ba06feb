// The Riftel module: an in-process COM server for one class, the Matroska splitter filter. It
// registers the class under the ProgID "Qev.Riftel" and lists the filter with the filter mapper
// at MERIT_NORMAL: an input pin for Matroska streams and any number of output pins. It claims no
// file extension, but at unregistration removes a ".mkv" entry that still names it.
#include "common/classids.h"
#include "common/dllserver.h"
#include "qev/versioninfo.h"
#include "splitter/filter.h"

QEV_VERSION_INFO()

namespace {

const REGPINTYPES s_inputTypes[] = {{&MEDIATYPE_Stream, &Riftel::MEDIASUBTYPE_Matroska}};

const REGFILTERPINS s_pins[] = {
    {nullptr, FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, s_inputTypes},
    {nullptr, FALSE, TRUE, FALSE, TRUE, nullptr, nullptr, 0, nullptr},
};

const Qev::DllServerInfo s_info = {
    &Riftel::CLSID_Riftel,
    L"Qev MKV Splitter Filter",
    L"Qev.Riftel",
    MERIT_NORMAL,
    s_pins,
    2,
    nullptr,
    nullptr,
    nullptr, // no file extension registered
    L".mkv", // removed at unregistration while it names this filter
};

} // namespace

QEV_DLL_SERVER(s_info, Riftel::Filter::CreateInstance)
