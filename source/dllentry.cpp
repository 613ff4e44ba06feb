// The Fontar module: an in-process COM server for one class, the Matroska source filter. It
// registers the class under the ProgID "Qev.Fontar", names itself the source filter for ".mkv"
// files, and lists the filter with the filter mapper at MERIT_NORMAL with one output pin.
#include "common/classids.h"
#include "common/dllserver.h"
#include "qev/versioninfo.h"
#include "source/filter.h"

QEV_VERSION_INFO()

namespace {

const REGFILTERPINS s_pins[] = {
    {nullptr, FALSE, TRUE, FALSE, TRUE, nullptr, nullptr, 0, nullptr},
};

const Qev::DllServerInfo s_info = {
    &Fontar::CLSID_Fontar,
    L"Qev MKV Source",
    L"Qev.Fontar",
    MERIT_NORMAL,
    s_pins,
    1,
    L".mkv",
    nullptr,
    nullptr, // the extension entry gets only its "Source Filter" value
    L".mkv", // removed at unregistration while it still names this filter
};

} // namespace

QEV_DLL_SERVER(s_info, Fontar::Filter::CreateInstance)
