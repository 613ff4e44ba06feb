// The Plaitor module: an in-process COM server for one class, the Matroska muxer filter. It
// registers the class under the ProgID "Qev.Plaitor" and lists the filter with the filter mapper
// at MERIT_DO_NOT_USE, so that intelligent connection never picks it: applications add it.
#include "common/classids.h"
#include "common/dllserver.h"
#include "mux/mkvfilter.h"
#include "qev/versioninfo.h"

QEV_VERSION_INFO()

namespace {

const REGPINTYPES s_videoTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
    {&MEDIATYPE_Video, &Plaitor::MEDIASUBTYPE_VP80},
};
const REGPINTYPES s_audioTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},         {&MEDIATYPE_Audio, &MEDIASUBTYPE_DTS},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3},               {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVD_LPCM_AUDIO}};
const REGPINTYPES s_outputTypes[] = {{&MEDIATYPE_Stream, &GUID_NULL}};

const REGFILTERPINS s_pins[] = {
    {nullptr, TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, 2, s_videoTypes},
    {nullptr, TRUE, FALSE, FALSE, FALSE, nullptr, nullptr, 6, s_audioTypes},
    {nullptr, FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, s_outputTypes},
};

const Qev::DllServerInfo s_info = {
    &Plaitor::CLSID_Plaitor,
    L"Qev Matroska Video (MKV) Muxer Filter",
    L"Qev.Plaitor",
    MERIT_DO_NOT_USE,
    s_pins,
    3,
    nullptr,
    nullptr,
    nullptr, // no file extension registered
    nullptr, // nor removed
};

} // namespace

QEV_DLL_SERVER(s_info, Plaitor::Filter::CreateInstance)
