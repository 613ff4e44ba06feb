/*
 * Converts a title by building and running a DirectShow graph of reader, splitter, muxer and
 * writer, or lists a disc's titles with the reader alone. Execute leads the way: parse, prepare
 * the output, build, run, release the graph, then check and commit the file. The steps share the
 * graph, the muxer's seeking interface, the collected notes, and the end state and position that
 * RunGraph records for FinishOutput. The graph must be gone before the output is read back.
 * Results are exit codes, where 0 lets the next step go ahead.
 */
#include "app/convertapp.h"

#include <algorithm>
#include <cwchar>
#include <ostream>
#include <string>
#include <vector>

#include "common/graphutil.h"
#include "common/qevassert.h"

namespace {

// The sound stream a title converts with: its first AC-3 stream, else the first sound stream of
// another kind in the order of the DVD's stream numbers (DTS 0x88.., LPCM 0xA0.., MPEG audio
// 0xC0..), so that every title with sound converts with sound; a splitter's other audio last.
Qev::ComPtr<IPin> ChooseSound(IBaseFilter* pSplitter)
{
    // The kinds are tried in turn over all the splitter's pins, so a DTS stream is chosen over an
    // LPCM one even if the LPCM pin comes first.
    for (const GUID* sub : {&MEDIASUBTYPE_DOLBY_AC3, &MEDIASUBTYPE_DTS, &MEDIASUBTYPE_DVD_LPCM_AUDIO,
                            &MEDIASUBTYPE_MPEG1AudioPayload, &MEDIASUBTYPE_MPEG2_AUDIO, &MEDIASUBTYPE_MP3}) {
        if (Qev::ComPtr<IPin> pin = GraphUtil::FindOutpinOfType(pSplitter, MEDIATYPE_Audio, *sub))
            return pin;
    }
    // May be empty for a title without sound; BuildGraph then connects the video alone.
    return GraphUtil::FindOutpinAudio(pSplitter);
}

} // namespace

ConversionApp::ConversionApp(HANDLE hQuit, std::wostream& out) : m_hQuit(hQuit), m_out(out), m_cmdline(out), m_outfile(out)
{
    QEV_ASSERT(m_hQuit);
}

// Matters when BuildGraph gave up halfway; after a run both pointers are already empty. The body
// runs before the members are destroyed, so these references are dropped before m_outfile cleans
// up its temporary file.
ConversionApp::~ConversionApp()
{
    m_pSeek.Reset();
    m_pGraph.Reset();
}

int ConversionApp::Execute(int argc, wchar_t** argv)
{
    // A nonzero result covers both "information printed" and "switch rejected", and becomes the
    // exit code as it is.
    int result = m_cmdline.Parse(argc, argv);
    if (result != 0)
        return result;
    // Has to come before Prepare, because Parse accepts a title listing without an output name and
    // the pointer may be null.
    if (m_cmdline.ListTitles())
        return ListTitles();
    result = m_outfile.Prepare(m_cmdline.GetOutputFilename(), m_cmdline.GetInputFilename());
    if (result != 0)
        return result;
    result = BuildGraph();
    if (result != 0)
        return result;
    // The result is kept until the graph is released, so a failed run lets go of the file as well.
    // Checking or committing the output while the writer filter still exists would work on a file
    // that is still in use.
    result = RunGraph();
    ReleaseGraph();
    // A failed run leaves nothing: the destructor removes the temporary file.
    return result != 0 ? result : FinishOutput();
}

// Settles the output after a run without error, including one the user stopped. An output without
// a picture is discarded, otherwise it is committed. A stop still counts as success, so what was
// converted up to then is kept.
int ConversionApp::FinishOutput()
{
    const bool stopped = m_end == GraphUtil::RunEnd::Quit;
    // A device written in place cannot be read back; everything else is checked.
    if (!m_outfile.InPlace() && !OutputFile::HoldsAPicture(m_outfile.WritePath())) {
        m_outfile.Discard();
        m_out << L"Nothing was converted: the output would hold no frame of the title, so none was left." << std::endl;
        // Ctrl+C keeps its exit code 0; a title that yields nothing is a failure.
        return stopped ? 0 : 1;
    }
    if (m_outfile.Commit() != 0)
        return 1;
    if (stopped) {
        wchar_t text[64];
        // Positions are in units of 100 nanoseconds, 10,000,000 to the second: 123456789 prints as
        // 12.3.
        std::swprintf(text, 64, L"%.1f", static_cast<double>(m_position) / 10000000.0);
        m_out << L"The conversion was stopped: the output holds the title up to " << text << L" s." << std::endl;
    }
    return 0;
}

// Returns 1 so that a failing step can report and leave in one statement. The messages passed in
// end with a line break, which puts the error report on a line of its own.
int ConversionApp::Report(const wchar_t* message, HRESULT hr)
{
    m_out << message;
    ReportFailure(hr);
    return 1;
}

void ConversionApp::ReportFailure(HRESULT hr)
{
    GraphUtil::WriteErrorReport(m_out, hr);
}

// Builds the chain from the reader towards the writer. The order is fixed by what each filter
// knows: the reader needs its file, the splitter has output pins only once connected, and the
// muxer's tracks must exist before they can be described. On failure the partly built graph stays
// in m_pGraph for the destructor.
int ConversionApp::BuildGraph()
{
    QEV_ASSERT(!m_pGraph && !m_pSeek);
    // The filters created below must be added to this graph before they are connected, since a
    // filter graph only connects pins of filters it holds.
    HRESULT hr = CoCreateInstance(CLSID_FilterGraphNoThread, nullptr, CLSCTX_ALL, IID_IFilterGraph, m_pGraph.AsOut());
    if (FAILED(hr))
        return Report(L"Unable to create filter graph instance.\n", hr);
    {
        // No reference clock: the conversion runs as fast as the data flows.
        Qev::ComPtr<IMediaFilter> pGraphFilter;
        hr = m_pGraph.As(IID_IMediaFilter, pGraphFilter);
        QEV_ASSERT(SUCCEEDED(hr) && pGraphFilter);
        pGraphFilter->SetSyncSource(nullptr);
    }

    Qev::ComPtr<IBaseFilter> pReader;
    hr = CoCreateInstance(m_cmdline.GetReader(), nullptr, CLSCTX_ALL, IID_IBaseFilter, pReader.AsOut());
    if (FAILED(hr))
        return Report(L"Unable to create reader filter instance.\n", hr);
    QEV_ASSERT(GraphUtil::PinCount(pReader.Get()) == 1);
    hr = m_pGraph->AddFilter(pReader.Get(), L"reader");
    QEV_ASSERT(SUCCEEDED(hr));
    {
        Qev::ComPtr<IFileSourceFilter> pFileSource;
        hr = pReader.As(IID_IFileSourceFilter, pFileSource);
        QEV_ASSERT(SUCCEEDED(hr) && pFileSource);
        // Loading comes before connecting, as a file source has nothing to offer downstream until
        // it knows its file.
        hr = pFileSource->Load(m_cmdline.GetInputFilename(), nullptr);
        if (FAILED(hr)) {
            Report(L"Unable to load input file.\n", hr);
            // The reader's own words on what is wrong, naming the file.
            Notes why;
            why.CollectFrom(pReader.Get());
            why.PrintDetail(m_out);
            return 1;
        }
    }

    // The disc's information files, when the reader is ours and found them.
    Qev::ComPtr<IQevDiscInfo> pDisc;
    // From here on a non-null pDisc means usable disc information, so later steps need only test
    // the pointer. A reader without this interface gets no note, while one that has it but found
    // nothing usable does.
    if (FAILED(pReader.As(IID_IQevDiscInfo, pDisc)) || !pDisc || pDisc->GetIfoState() != S_OK) {
        if (pDisc)
            m_notes.Add(QEV_NOTE_NO_TIME, L"No usable IFO or BUP found beside the input: converted without "
                                          L"chapters and languages.");
        pDisc.Reset();
    }
    // Title 0 means none was asked for. The choice is made before the splitter is connected,
    // because connecting makes it parse the start of the input, which has to be that of the chosen
    // title.
    if (const ULONG title = m_cmdline.GetTitle()) {
        // Without disc information there is nothing to select from, so an error code is supplied
        // here to send both cases through the same report.
        hr = pDisc ? pDisc->SelectTitle(title) : VFW_E_NOT_FOUND;
        if (FAILED(hr)) {
            m_out << L"Unable to select title " << title << L".\n";
            if (!pDisc)
                m_out << L"The input has no usable IFO or BUP beside it.\n";
            else if (hr == E_INVALIDARG)
                m_out << L"The disc has no such title.\n";
            ReportFailure(hr);
            return 1;
        }
    }

    Qev::ComPtr<IBaseFilter> pDemux;
    hr = CoCreateInstance(m_cmdline.GetSplitter(), nullptr, CLSCTX_ALL, IID_IBaseFilter, pDemux.AsOut());
    if (FAILED(hr))
        return Report(L"Unable to create splitter filter instance.\n", hr);
    QEV_ASSERT(GraphUtil::InpinCount(pDemux.Get()) == 1);
    hr = m_pGraph->AddFilter(pDemux.Get(), L"splitter");
    QEV_ASSERT(SUCCEEDED(hr));

    // Only the major type and subtype are filled in. They ask for the connection as an MPEG-2
    // program stream and leave the other fields zero.
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    hr = GraphUtil::ConnectFilters(m_pGraph.Get(), pReader.Get(), pDemux.Get(), &mt);
    if (FAILED(hr))
        return Report(L"Unable to connect reader to splitter.\n", hr);
    // A disc's subtitles often begin after the part of the title the splitter reads to find its
    // streams: those the disc lists get their pins all the same.
    if (pDisc)
        ExpectDiscSubpictures(pDisc.Get(), pDemux.Get());

    // The splitter's output pins exist only now that it has parsed the start of its input.
    Qev::ComPtr<IPin> pDemuxOutpinVideo = GraphUtil::FindOutpinVideo(pDemux.Get());
    Qev::ComPtr<IPin> pDemuxOutpinAudio = ChooseSound(pDemux.Get());

    Qev::ComPtr<IBaseFilter> pMux;
    {
        // The muxer is found by its registered name instead of a class id known here. A failed
        // lookup and a failed creation leave through the same check.
        CLSID clsidMux;
        hr = CLSIDFromProgID(L"Qev.Plaitor", &clsidMux);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(clsidMux, nullptr, CLSCTX_ALL, IID_IBaseFilter, pMux.AsOut());
        if (FAILED(hr))
            return Report(L"Unable to create Plaitor filter instance.\n", hr);
    }
    // At least two inputs are expected, one for video and one for sound. More are possible, since
    // the muxer can grow inputs for further streams.
    QEV_ASSERT(GraphUtil::InpinCount(pMux.Get()) >= 2 && GraphUtil::OutpinCount(pMux.Get()) == 1);
    hr = m_pGraph->AddFilter(pMux.Get(), L"plaitor");
    QEV_ASSERT(SUCCEEDED(hr));

    // Counts the video and all tracks, so a title with sound but no picture still passes this
    // check. Only a graph with nothing to mux is refused.
    int connections = 0;
    if (pDemuxOutpinVideo) {
        Qev::ComPtr<IPin> pMuxInpinVideo = GraphUtil::FindInpinVideo(pMux.Get());
        QEV_ASSERT(pMuxInpinVideo);
        // ConnectDirect puts no other filter in between, so the stream reaches the muxer as the
        // splitter delivers it or the connection fails.
        hr = m_pGraph->ConnectDirect(pDemuxOutpinVideo.Get(), pMuxInpinVideo.Get(), nullptr);
        if (FAILED(hr))
            return Report(L"Unable to connect splitter video outpin to muxer video inpin.\n", hr);
        ++connections;
    }
    std::vector<Track> tracks;
    if (!m_cmdline.AllStreams()) {
        if (pDemuxOutpinAudio) {
            Qev::ComPtr<IPin> pMuxInpinAudio = GraphUtil::FindInpinAudio(pMux.Get());
            QEV_ASSERT(pMuxInpinAudio);
            hr = m_pGraph->ConnectDirect(pDemuxOutpinAudio.Get(), pMuxInpinAudio.Get(), nullptr);
            if (FAILED(hr))
                return Report(L"Unable to connect splitter audio outpin to muxer audio inpin.\n", hr);
            // The splitter pin gives the key for looking the stream up on the disc; the name is
            // the one under which PassDiscInfo addresses the muxer's track.
            tracks.push_back({pDemuxOutpinAudio, L"audio"});
        }
    } else {
        ConnectEveryStream(pDemux.Get(), pMux.Get(), tracks);
    }
    connections += static_cast<int>(tracks.size());
    if (connections == 0) {
        m_out << L"No splitter outpins are connected to muxer inpins." << std::endl;
        return 1;
    }
    if (pDisc)
        PassDiscInfo(pDisc.Get(), tracks, pMux.Get());
    // Subtitles index 16 colours that only the disc's IFO holds.
    DWORD palette[16];
    // A search that may only match at position 0 is a test for "begins with". The names come from
    // the muxer's inputs, so this finds subtitle tracks only when all streams were asked for.
    const bool subtitles = std::any_of(tracks.begin(), tracks.end(),
                                       [](const Track& t) { return t.muxPin.rfind(L"subtitle", 0) == 0; });
    // The same palette call as in PassDiscInfo, so the note goes with the case in which no colours
    // were handed to the muxer.
    if (subtitles && !(pDisc && pDisc->GetPalette(QEV_DISC_SERVED, palette, nullptr) == S_OK))
        m_notes.Add(QEV_NOTE_NO_TIME,
                    L"The disc gives no subpicture colours: the subtitle tracks have a neutral grey palette.");

    Qev::ComPtr<IBaseFilter> pWriter;
    hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_ALL, IID_IBaseFilter, pWriter.AsOut());
    if (FAILED(hr))
        return Report(L"Unable to create writer filter instance.\n", hr);
    QEV_ASSERT(GraphUtil::InpinCount(pWriter.Get()) == 1);
    hr = m_pGraph->AddFilter(pWriter.Get(), L"writer");
    QEV_ASSERT(SUCCEEDED(hr));
    {
        Qev::ComPtr<IFileSinkFilter> pSink;
        hr = pWriter.As(IID_IFileSinkFilter, pSink);
        QEV_ASSERT(SUCCEEDED(hr) && pSink);
        hr = m_outfile.Create();
        // The writer is given WritePath, which can differ from the name the user typed when a
        // temporary file is used. The messages below therefore show Output instead.
        if (SUCCEEDED(hr))
            hr = pSink->SetFileName(m_outfile.WritePath(), nullptr);
        if (FAILED(hr)) {
            Report(L"Unable to set output filename of file writer filter.\n", hr);
            // INVALID_FILE_ATTRIBUTES has all bits set, so a path that cannot be queried would
            // pass the device test. The second comparison keeps it out.
            if (GetFileAttributesW(m_outfile.Output()) & FILE_ATTRIBUTE_DEVICE &&
                GetFileAttributesW(m_outfile.Output()) != INVALID_FILE_ATTRIBUTES)
                m_out << L"The output \"" << m_outfile.Output()
                      << L"\" is neither a regular file nor a device that can be written in place." << std::endl;
            else
                m_out << L"The output is \"" << m_outfile.Output() << L"\"." << std::endl;
            return 1;
        }
    }
    hr = GraphUtil::ConnectFilters(m_pGraph.Get(), pMux.Get(), pWriter.Get(), nullptr);
    if (FAILED(hr))
        return Report(L"Unable to connect muxer to writer.\n", hr);

    // Progress is read from the muxer, so it tells how far the muxer reports to have come. It is
    // fetched last, so m_pSeek is set only when the whole graph stands.
    hr = pMux.As(IID_IMediaSeeking, m_pSeek);
    QEV_ASSERT(SUCCEEDED(hr) && m_pSeek);
    return 0;
}

namespace {

// The program-stream key of a demultiplexer output, from the stream number its name ends in
// ("AC-3 80"): private stream 1 substreams (AC-3, DTS, LPCM, subpictures) carry 0xBD00, MPEG
// audio keeps its stream id. 0 when the name says nothing.
ULONG StreamKeyOfPin(IPin* pPin)
{
    PIN_INFO info{};
    if (FAILED(pPin->QueryPinInfo(&info)))
        return 0;
    // QueryPinInfo hands over a counted reference to the pin's filter. Without this release the
    // filter would outlive the graph.
    if (info.pFilter)
        info.pFilter->Release();
    const std::wstring name = info.achName;
    const std::size_t space = name.rfind(L' ');
    // The distance of 3 means the blank and exactly two characters after it. In "AC-3 80" the
    // blank is at 4 and the length is 7, so "80" is read as hexadecimal.
    if (space == std::wstring::npos || name.size() - space != 3)
        return 0;
    const ULONG id = std::wcstoul(name.c_str() + space + 1, nullptr, 16);
    if (id >= 0xC0 && id <= 0xDF)
        return id;
    // 0x20 to 0x3F are subpictures and 0x80 to 0xAF the sound substreams, so 0x81 becomes 0xBD81.
    // A text that is no hexadecimal number gives 0 from wcstoul and falls through to the final
    // return.
    if ((id >= 0x20 && id <= 0x3F) || (id >= 0x80 && id <= 0xAF))
        return 0xBD00 | id;
    return 0;
}

// 1:23:45.678 as the title listing shows durations.
std::wstring Clock(REFERENCE_TIME t)
{
    // From 100-nanosecond units to milliseconds. The example above is 5025678 ms: 1 hour, 83 % 60
    // = 23 minutes, 5025 % 60 = 45 seconds and 678 ms. Hours are not wrapped.
    const long long ms = t / 10000;
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return buf;
}

// The DVD's number of a stream: the low bits of its substream or stream id (sound 0 to 7,
// subpictures 0 to 31), the order the IFO's stream tables follow. Streams whose pin names no
// number go last.
ULONG StreamNumberOfPin(IPin* pPin)
{
    // Only the low byte is needed: 0xBD25 gives subpicture 5, 0xBD8A gives sound 2 and 0xC1 gives
    // sound 1. Key 0 matches neither range and yields 0xFFFF, which sorts behind real numbers.
    const ULONG key = StreamKeyOfPin(pPin) & 0xFF;
    if (key >= 0x20 && key <= 0x3F)
        return key & 0x1F;
    if (key >= 0x80)
        return key & 0x07;
    return 0xFFFF;
}

// "0x81" for the notes.
std::wstring StreamIdText(IPin* pPin)
{
    // Four characters and the terminator fit with room to spare. A pin whose name holds no stream
    // number shows as 0x00.
    wchar_t id[8];
    std::swprintf(id, 8, L"0x%02X", static_cast<unsigned>(StreamKeyOfPin(pPin) & 0xFF));
    return id;
}

// Gives an empty name when the pin cannot be queried. The filter reference is released as in
// StreamKeyOfPin.
std::wstring PinName(IPin* pPin)
{
    PIN_INFO info{};
    if (FAILED(pPin->QueryPinInfo(&info)))
        return {};
    if (info.pFilter)
        info.pFilter->Release();
    return info.achName;
}

} // namespace

void ConversionApp::ExpectDiscSubpictures(IQevDiscInfo* pDisc, IBaseFilter* pDemux)
{
    Qev::ComPtr<IQevExpectedStreams> pExpect;
    // The interface is optional. A splitter that lacks it simply offers the streams it found by
    // itself.
    if (FAILED(pDemux->QueryInterface(IID_IQevExpectedStreams, reinterpret_cast<void**>(pExpect.AsOut()))) || !pExpect)
        return;
    // These are the 32 possible subpicture keys, 0x20 to 0x3F within private stream 1. Asking for
    // each in turn finds the listed ones without a separate count.
    for (ULONG key = 0xBD20; key <= 0xBD3F; ++key) {
        QevDiscStream stream{};
        if (pDisc->FindStream(key, &stream) == S_OK && stream.kind == QEV_DISC_SUBPICTURE)
            pExpect->ExpectStream(key);
    }
}

// Connects the splitter's sound and subpicture outputs to muxer inputs and appends a track for
// each one that succeeds. A refused stream costs only a note, whereas in the single-sound path of
// BuildGraph a refusal ends the conversion.
void ConversionApp::ConnectEveryStream(IBaseFilter* pDemux, IBaseFilter* pMux, std::vector<Track>& tracks)
{
    // Sound first, then subpictures; each kind in the DVD's stream-number order, streams of one
    // number (a title muxed without regard to it) in the demultiplexer's order.
    for (const GUID* major : {&MEDIATYPE_Audio, &MEDIATYPE_DVD_ENCRYPTED_PACK}) {
        std::vector<Qev::ComPtr<IPin>> pins = GraphUtil::OutpinsOfMajorType(pDemux, *major);
        std::stable_sort(pins.begin(), pins.end(), [](const Qev::ComPtr<IPin>& a, const Qev::ComPtr<IPin>& b) {
            return StreamNumberOfPin(a.Get()) < StreamNumberOfPin(b.Get());
        });
        // Comparing addresses is enough, because the loop runs over the addresses of these very
        // constants.
        const bool sound = major == &MEDIATYPE_Audio;
        for (const Qev::ComPtr<IPin>& pOut : pins) {
            // The muxer adds a free input of the kind each time the last one is connected.
            Qev::ComPtr<IPin> pIn = GraphUtil::FindFreeInpin(pMux, *major);
            // A muxer with no free input is treated like one that refuses the format, so both
            // cases end in the note below.
            const HRESULT hr = pIn ? m_pGraph->ConnectDirect(pOut.Get(), pIn.Get(), nullptr) : VFW_E_NO_ACCEPTABLE_TYPES;
            if (FAILED(hr)) {
                m_notes.Add(QEV_NOTE_NO_TIME, (sound ? L"Sound stream " : L"Subpicture stream ") + StreamIdText(pOut.Get()) +
                                                  L" left out: the muxer does not take its format.");
                continue;
            }
            // The name is taken from the muxer's input, as that is how SetTrackInfo and the
            // subtitle test identify the track.
            tracks.push_back({pOut, PinName(pIn.Get())});
        }
    }
}

// Hands chapters, colours and track languages from the disc to the muxer. It needs the finished
// track list, so it runs after the connections are made. Each part is optional, and one that is
// not available is left out without a message.
void ConversionApp::PassDiscInfo(IQevDiscInfo* pDisc, const std::vector<Track>& tracks, IBaseFilter* pMux)
{
    Qev::ComPtr<IQevMuxInfo> pMuxInfo;
    if (FAILED(pMux->QueryInterface(IID_IQevMuxInfo, reinterpret_cast<void**>(pMuxInfo.AsOut()))) || !pMuxInfo)
        return;
    ULONG count = 0;
    // The first call passes no buffer and only asks for the number; the second fills a vector of
    // that size. The count it writes back is the one passed on.
    if (SUCCEEDED(pDisc->GetChapters(0, nullptr, &count)) && count > 0) {
        std::vector<LONGLONG> positions(count);
        if (SUCCEEDED(pDisc->GetChapters(count, positions.data(), &count)))
            pMuxInfo->SetChapters(count, positions.data());
    }
    // The colours of the title's subpictures: every subpicture track's palette.
    DWORD palette[16];
    if (pDisc->GetPalette(QEV_DISC_SERVED, palette, nullptr) == S_OK)
        pMuxInfo->SetPalette(palette);
    for (const Track& t : tracks) {
        QevDiscStream stream{};
        // Key 0 means the pin name gave no stream number. Such a track is skipped, as it cannot be
        // matched with a stream of the disc.
        const ULONG key = StreamKeyOfPin(t.demuxPin.Get());
        // An empty name is passed as null, which keeps "no name" apart from a name of no
        // characters.
        if (key && pDisc->FindStream(key, &stream) == S_OK)
            pMuxInfo->SetTrackInfo(t.muxPin.c_str(), stream.language, stream.name[0] ? stream.name : nullptr);
    }
}

// Prints the disc's titles and their streams. No graph is built, because the reader supplies the
// disc information as soon as its file is loaded. The result is 1 even on success, the same code
// Parse uses for "done without converting".
int ConversionApp::ListTitles()
{
    Qev::ComPtr<IBaseFilter> pReader;
    HRESULT hr = CoCreateInstance(m_cmdline.GetReader(), nullptr, CLSCTX_ALL, IID_IBaseFilter, pReader.AsOut());
    if (FAILED(hr))
        return Report(L"Unable to create reader filter instance.\n", hr);
    {
        Qev::ComPtr<IFileSourceFilter> pFileSource;
        hr = pReader.As(IID_IFileSourceFilter, pFileSource);
        QEV_ASSERT(SUCCEEDED(hr) && pFileSource);
        hr = pFileSource->Load(m_cmdline.GetInputFilename(), nullptr);
        if (FAILED(hr))
            return Report(L"Unable to load input file.\n", hr);
    }
    Qev::ComPtr<IQevDiscInfo> pDisc;
    if (FAILED(pReader.As(IID_IQevDiscInfo, pDisc)) || !pDisc || pDisc->GetIfoState() != S_OK) {
        m_out << L"No usable IFO or BUP found beside the input: no titles to list." << std::endl;
        return 1;
    }
    // Starts at 0, so if the count cannot be read the list is just empty.
    ULONG titles = 0;
    pDisc->GetTitleCount(&titles);
    for (ULONG i = 0; i < titles; ++i) {
        QevDiscTitle t{};
        if (FAILED(pDisc->GetTitle(i, &t)))
            continue;
        m_out << L"Title " << t.number << L": " << Clock(t.duration) << L", " << t.chapters
              << (t.chapters == 1 ? L" chapter, " : L" chapters, ") << t.angles << (t.angles == 1 ? L" angle" : L" angles")
              << L", title set " << t.titleSet << L"\n";
        // Relies on the audio constant coming directly before the subpicture one, since the loop
        // body treats whatever is not audio as a subpicture.
        for (ULONG kind = QEV_DISC_AUDIO; kind <= QEV_DISC_SUBPICTURE; ++kind) {
            const ULONG n = kind == QEV_DISC_AUDIO ? t.audioStreams : t.subpictureStreams;
            for (ULONG k = 0; k < n; ++k) {
                QevDiscStream s{};
                if (FAILED(pDisc->GetStream(i, kind, k, &s)))
                    continue;
                wchar_t id[8];
                // Only the low byte is shown, so a stream id of 0xBD80 appears as 0x80, the form
                // the notes use too.
                std::swprintf(id, 8, L"0x%02X", static_cast<unsigned>(s.streamId & 0xFF));
                if (kind == QEV_DISC_AUDIO)
                    m_out << L"  audio " << s.number << L": " << s.format << L", " << s.channels
                          << (s.channels == 1 ? L" channel, " : L" channels, ") << s.sampleRate << L" Hz, ";
                else
                    m_out << L"  subpicture " << s.number << L": ";
                m_out << L"language " << s.language;
                if (s.code[0])
                    m_out << L" (" << s.code << L")";
                if (s.name[0] && kind == QEV_DISC_SUBPICTURE)
                    m_out << L", " << s.name;
                m_out << L", stream " << id << L"\n";
            }
        }
    }
    m_out << std::flush;
    return 1;
}

// Called on the ticks of a run, about ten times a second. If the position cannot be read the tick
// passes silently, as the next one brings a new value.
void ConversionApp::PrintProgress()
{
    if (!m_pSeek)
        return;
    LONGLONG pos;
    if (FAILED(m_pSeek->GetCurrentPosition(&pos)))
        return;
    QEV_ASSERT(pos >= 0);
    wchar_t text[64];
    std::swprintf(text, 64, L"%.1f", static_cast<double>(pos) / 10000000.0);
    // Scripts get a complete line per tick. On a console the carriage return overwrites the
    // previous value, and the flush is needed because no line end follows.
    if (m_cmdline.ScriptMode())
        m_out << L"TIME=" << text << std::endl;
    else
        m_out << L"\rtime[sec]=" << text << std::flush;
}

int ConversionApp::RunGraph()
{
    QEV_ASSERT(m_pGraph);
    GraphUtil::RunOptions options;
    options.tickMs = 100;
    options.tick = [this] { PrintProgress(); };
    options.lateAbortAfterQuit = true;
    // An aborting error spoils the file: the run ends at once and the exit code says so.
    const GraphUtil::RunOutcome outcome = GraphUtil::RunGraph(m_pGraph.Get(), m_hQuit, options);
    // End state and position are kept for FinishOutput. The position must be read now, because
    // ReleaseGraph drops the seeking interface before it is used; 0 stands for one that cannot be
    // read.
    m_end = outcome.end;
    if (FAILED(m_pSeek->GetCurrentPosition(&m_position)))
        m_position = 0;
    // Ends the progress line that was being overwritten, so that the notes start on a fresh one.
    if (!m_cmdline.ScriptMode())
        m_out << std::endl;
    // The notes come from the graph, so they are gathered while it still exists and join those
    // BuildGraph added. They are printed before the outcome is tested, so a failed run shows them
    // as well.
    m_notes.Collect(m_pGraph.Get());
    m_notes.Print(m_out, m_cmdline.ScriptMode());
    if (outcome.end == GraphUtil::RunEnd::Failed) {
        m_out << L"Conversion failed." << std::endl;
        ReportFailure(outcome.failure);
        return 1;
    }
    // A run stopped by the user also ends here with 0; FinishOutput tells it apart by m_end.
    return 0;
}

void ConversionApp::ReleaseGraph()
{
    // The seeking interface is a reference to the muxer and has to go before the graph. Detach
    // then empties m_pGraph without releasing, so the one explicit Release returns the count that
    // is checked. It stands outside the assertion and so does not depend on it.
    m_pSeek.Reset();
    // Nothing else may hold the graph once a conversion is over.
    const ULONG n = m_pGraph.Detach()->Release();
    QEV_ASSERT(n == 0);
}
