// Real DVD structures for the tests of the disc's information files: ffmpeg makes short MPEG-2
// program streams, dvdauthor turns them into VIDEO_TS.IFO, VTS_01_0.IFO/.BUP and VOBs with
// navigation packs and cells, and lsdvd reads them back as the oracle; and a fixture base for
// tests of Spindra itself on such a disc.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/classids.h"
#include "common/comptr.h"
#include "common/discinfo.h"
#include "mediacheck.h"
#include "qev/dshow.h"
#include "testsupport.h"

namespace QevTest {

// The note Torvane prints once when a title set has no usable IFO or BUP beside it, as a regular
// expression for the end of its output.
inline std::string NoIfoNote(bool scriptMode)
{
    return std::string(scriptMode ? "NOTE=" : "Note: ") +
           "No usable IFO or BUP found beside the input: converted without chapters and languages\\.\\n";
}

inline bool HaveDiscTools()
{
    return RunCommand("command -v dvdauthor && command -v spumux && command -v lsdvd && command -v ffmpeg").exitCode == 0;
}

struct DiscTitle {
    double seconds;
    std::string chapters;     // dvdauthor's chapters attribute: "0,0:02,0:04"
    std::string source;       // lavfi video source: "testsrc", "testsrc2", ...
    std::string paletteFile;  // dvdauthor palette (16 lines of YYCrCb hex), empty for none
    int titleSet = 1;         // titles of one set follow each other, sets in increasing order
    std::string spumux = "";  // a spumux description of subtitles for the title, empty for none
};

// Runs spumux over the program stream `mpg` with the subtitles of `xml` (PAL), in place.
inline bool AddSubtitles(const std::string& mpg, const std::string& xml)
{
    const std::string tmp = mpg + ".spu";
    if (RunCommand("VIDEO_FORMAT=PAL spumux -m dvd " + ShellQuote(xml) + " < " + ShellQuote(mpg) + " > " +
                   ShellQuote(tmp) + " 2>/dev/null")
            .exitCode != 0)
        return false;
    return RunCommand("mv " + ShellQuote(tmp) + " " + ShellQuote(mpg)).exitCode == 0;
}

// Builds a PAL disc in dir/DISC with these titles, each title set with two AC-3 streams ("en",
// "de") and, when a title has subtitles, one subpicture stream ("de"), GOPs of 12 pictures;
// returns the VIDEO_TS folder, or "" when a tool failed. The title's program stream stays as
// dir/t<n>.mpg.
inline std::string MakeDisc(const std::string& dir, const std::vector<DiscTitle>& titles)
{
    bool subtitles = false;
    for (const DiscTitle& t : titles)
        subtitles = subtitles || !t.spumux.empty();
    const std::string setHead = std::string(" <titleset>\n  <titles>\n   <audio lang=\"en\"/>\n   <audio lang=\"de\"/>\n") +
                                (subtitles ? "   <subpicture lang=\"de\"/>\n" : "");
    const std::string setTail = "  </titles>\n </titleset>\n";
    std::string xml = "<dvdauthor dest=\"" + dir + "/DISC\">\n <vmgm/>\n" + setHead;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const DiscTitle& t = titles[i];
        if (i > 0 && t.titleSet != titles[i - 1].titleSet)
            xml += setTail + setHead;
        const std::string mpg = dir + "/t" + std::to_string(i + 1) + ".mpg";
        const std::string cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i " + t.source + "=size=720x576:rate=25 -f lavfi -i sine=f=" +
            std::to_string(440 + 110 * i) + ":r=48000 -f lavfi -i sine=f=" + std::to_string(880 + 55 * i) +
            ":r=48000 -t " + std::to_string(t.seconds) +
            " -map 0:v -map 1:a -map 2:a -target pal-dvd -c:a ac3 -ac 2 -b:a 128k -g 12 " + ShellQuote(mpg);
        if (RunCommand(cmd).exitCode != 0)
            return "";
        if (!t.spumux.empty() && !AddSubtitles(mpg, t.spumux))
            return "";
        xml += "   <pgc";
        if (!t.paletteFile.empty())
            xml += " palette=\"" + t.paletteFile + "\"";
        xml += "><vob file=\"" + mpg + "\" chapters=\"" + t.chapters + "\"/></pgc>\n";
    }
    xml += setTail + "</dvdauthor>\n";
    const std::string xmlFile = dir + "/disc.xml";
    WriteFileBytes(xmlFile, xml.data(), xml.size());
    if (RunCommand("VIDEO_FORMAT=PAL dvdauthor -x " + ShellQuote(xmlFile) + " >/dev/null 2>&1").exitCode != 0)
        return "";
    return dir + "/DISC/VIDEO_TS";
}

// Tests of Spindra, loaded from the build, on a title set's VOB.
class SpindraTest : public ::testing::Test {
protected:
    // Loads `vob` (a title set's first part): m_filter, its IQevDiscInfo and its output pin's
    // IAsyncReader.
    void OpenSpindra(const std::string& vob)
    {
        m_module = LoadLibraryW(Wide(BinDir() + "/Spindra.so").c_str());
        ASSERT_TRUE(m_module);
        auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(m_module, "DllGetClassObject"));
        ASSERT_TRUE(getClassObject);
        Qev::ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(CLSID_Spindra, IID_IClassFactory, factory.AsOut()), S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, m_filter.AsOut()), S_OK);
        ASSERT_EQ(m_filter.As(IID_IQevDiscInfo, m_disc), S_OK);
        Qev::ComPtr<IFileSourceFilter> source;
        ASSERT_EQ(m_filter.As(IID_IFileSourceFilter, source), S_OK);
        ASSERT_EQ(source->Load(Wide(vob).c_str(), nullptr), S_OK);
        Qev::ComPtr<IPin> pin;
        ASSERT_EQ(m_filter->FindPin(L"outpin", &pin), S_OK);
        ASSERT_EQ(pin.As(IID_IAsyncReader, m_reader), S_OK);
    }

    // The chapters' byte positions in what the filter serves, as GetChapters gives them.
    std::vector<LONGLONG> ChapterPositions()
    {
        ULONG n = 0;
        EXPECT_EQ(m_disc->GetChapters(0, nullptr, &n), S_OK);
        std::vector<LONGLONG> positions(n);
        EXPECT_EQ(m_disc->GetChapters(n, positions.data(), &n), S_OK);
        return positions;
    }

    HMODULE m_module = nullptr;
    Qev::ComPtr<IBaseFilter> m_filter;
    Qev::ComPtr<IQevDiscInfo> m_disc;
    Qev::ComPtr<IAsyncReader> m_reader;
};

} // namespace QevTest
