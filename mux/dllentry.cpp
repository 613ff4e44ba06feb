// The Plaitor module: an in-process COM server for one class, the Matroska muxer filter. It
// registers the class under the ProgID "Qev.Plaitor" and lists the filter with the filter mapper
// at MERIT_DO_NOT_USE, so that intelligent connection never picks it: applications add it.
#include "common/classids.h"
#include "common/dllserver.h"
#include "mux/mkvfilter.h"
#include "mux/mkvstreamfactory.h"
#include "qev/versioninfo.h"

QEV_VERSION_INFO()

namespace {

const REGPINTYPES s_outputTypes[] = {{&MEDIATYPE_Stream, &GUID_NULL}};

// The pins as the filter lists them: "video", "audio", "outpin", "subtitle". Sound and subtitle
// inputs are many: a free one appears when the last of its kind is connected.
const REGFILTERPINS s_pins[] = {
    {nullptr, TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, Plaitor::TypesOf(Plaitor::TrackKind::Video).count,
     Plaitor::TypesOf(Plaitor::TrackKind::Video).types},
    {nullptr, TRUE, FALSE, FALSE, TRUE, nullptr, nullptr, Plaitor::TypesOf(Plaitor::TrackKind::Sound).count,
     Plaitor::TypesOf(Plaitor::TrackKind::Sound).types},
    {nullptr, FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, s_outputTypes},
    {nullptr, TRUE, FALSE, TRUE, TRUE, nullptr, nullptr, Plaitor::TypesOf(Plaitor::TrackKind::Subtitle).count,
     Plaitor::TypesOf(Plaitor::TrackKind::Subtitle).types},
};

const Qev::DllServerInfo s_info = {
    &Plaitor::CLSID_Plaitor,
    L"Qev Matroska Video (MKV) Muxer Filter",
    L"Qev.Plaitor",
    MERIT_DO_NOT_USE,
    s_pins,
    4,
    nullptr,
    nullptr,
    nullptr, // no file extension registered
    nullptr, // nor removed
};

} // namespace

QEV_DLL_SERVER(s_info, Plaitor::Filter::CreateInstance)
