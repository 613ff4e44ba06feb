// Checks of media files with outside tools, for end-to-end tests: per-packet sizes, MD5s and
// time stamps as ffmpeg copies them (framemd5), matching a file's packets against its source's,
// stream lists and start times from ffprobe, and the rule that mkvinfo, ffprobe and ffmpeg
// accept a Matroska file without a word of complaint.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace QevTest {

inline std::string ShellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct MediaPacket {
    std::string size, md5;
    double pts = 0;    // seconds; the packet's decoding time when it carries no presentation time
    bool timed = true; // it carries a presentation time
    bool SameData(const MediaPacket& o) const { return size == o.size && md5 == o.md5; }
};

// Packets of one stream, copied without decoding, with the input's own time stamps. `stream` is an ffmpeg stream
// specifier relative to input 0: "v:0", "a:0", or an absolute index such as "3".
inline std::vector<MediaPacket> StreamPackets(const std::string& input, const std::string& stream)
{
    const auto r = RunCommand("ffmpeg -nostdin -v error -copyts -i " + ShellQuote(input) + " -map 0:" + stream +
                              " -c copy -f framemd5 - 2>/dev/null");
    std::vector<MediaPacket> out;
    double tbNum = 1, tbDen = 1;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#tb ", 0) == 0) {
            const auto colon = line.find(':'), slash = line.find('/');
            if (colon != std::string::npos && slash != std::string::npos) {
                tbNum = std::atof(line.c_str() + colon + 1);
                tbDen = std::atof(line.c_str() + slash + 1);
            }
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, ',');)
            f.push_back(x.substr(std::min(x.size(), x.find_first_not_of(' '))));
        if (f.size() < 6)
            continue;
        MediaPacket p;
        p.size = f[4];
        p.md5 = f[5];
        // A missing time stamp is written as the lowest 64-bit value.
        const double pts = std::atof(f[2].c_str()), dts = std::atof(f[1].c_str());
        p.timed = pts > -1e15;
        p.pts = (p.timed ? pts : dts) * tbNum / tbDen;
        out.push_back(p);
    }
    return out;
}

struct PacketPlace {
    long long pos = -1; // byte position of the packet's start in the input
    bool key = false;
};

// Where each packet of one stream starts in the input and whether it is a key frame, in the
// order ffmpeg reads them.
inline std::vector<PacketPlace> PacketPlaces(const std::string& input, const std::string& stream)
{
    const auto r = RunCommand("ffprobe -v error -select_streams " + stream +
                              " -show_entries packet=pos,flags -of csv=p=0 " + ShellQuote(input) + " 2>/dev/null");
    std::vector<PacketPlace> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        PacketPlace p;
        p.pos = line[0] == 'N' ? -1 : std::atoll(line.c_str());
        p.key = line.find('K', comma) != std::string::npos;
        out.push_back(p);
    }
    return out;
}

// The absolute index of the first stream of a codec ("ac3", "mpeg2video"), or -1.
inline int FirstStreamOf(const std::string& input, const std::string& codec)
{
    const auto r = RunCommand("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 " +
                              ShellQuote(input) + " 2>/dev/null");
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma != std::string::npos && line.substr(comma + 1) == codec)
            return std::atoi(line.c_str());
    }
    return -1;
}

// The codec names of a file's streams, one a line, as ffprobe lists them.
inline std::string CodecNames(const std::string& file)
{
    return RunCommand("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 " + ShellQuote(file) +
                      " 2>/dev/null")
        .output;
}

inline double FormatDuration(const std::string& file)
{
    const auto r =
        RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + ShellQuote(file) + " 2>/dev/null");
    return std::atof(r.output.c_str());
}

// Every packet of the source is in the file, in order and nothing else is, except leading
// packets the file may drop (pictures that reference a picture before the start): at most the
// first `leadingSlack` source packets may be missing.
inline ::testing::AssertionResult HoldsEveryPacket(const std::vector<MediaPacket>& source,
                                                   const std::vector<MediaPacket>& file, size_t leadingSlack)
{
    if (source.empty())
        return ::testing::AssertionFailure() << "no packets in the source";
    size_t j = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        if (j < file.size() && source[i].SameData(file[j])) {
            ++j;
            continue;
        }
        if (i >= leadingSlack)
            return ::testing::AssertionFailure()
                   << "source packet " << i << " (size " << source[i].size << ") is missing or differs; file has "
                   << file.size() << " packets, source " << source.size();
    }
    if (j != file.size())
        return ::testing::AssertionFailure() << "the file has " << file.size() - j << " packets the source lacks";
    return ::testing::AssertionSuccess();
}

struct PacketMatch {
    size_t common = 0;               // packets in both, in the same order (longest common subsequence)
    size_t firstLost = 0;            // index in the source of the first packet the file lacks (size when none)
    size_t lastLost = 0;             // index in the source of the last packet the file lacks (0 when none)
    size_t lost = 0;                 // source packets the file lacks
    size_t extra = 0;                // file packets the source lacks
    std::vector<size_t> lostIndices; // in the source, in order
};

// Matches the file's packets against the source's in order (longest common subsequence), for
// damaged input where both sides may hold packets the other lacks.
inline PacketMatch MatchPackets(const std::vector<MediaPacket>& source, const std::vector<MediaPacket>& file)
{
    const size_t n = source.size(), m = file.size();
    std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            lcs[i][j] = source[i].SameData(file[j]) ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    PacketMatch r;
    r.common = lcs[0][0];
    r.firstLost = n;
    size_t i = 0, j = 0;
    while (i < n) {
        if (j < m && source[i].SameData(file[j]) && lcs[i][j] == lcs[i + 1][j + 1] + 1) {
            ++i, ++j;
        } else if (j < m && lcs[i][j + 1] >= lcs[i + 1][j]) {
            ++j;
        } else {
            r.firstLost = std::min(r.firstLost, i);
            r.lastLost = i;
            r.lostIndices.push_back(i);
            ++i;
        }
    }
    r.lost = n - r.common;
    r.extra = m - r.common;
    return r;
}

// The presentation time of the earliest source packet that the file holds, and of the file's
// own earliest packet: the start of the same content on both sides.
inline std::optional<double> EarliestMatched(const std::vector<MediaPacket>& source,
                                             const std::vector<MediaPacket>& file)
{
    std::optional<double> t;
    size_t j = 0;
    for (const auto& p : source) {
        const auto it = std::find_if(file.begin() + j, file.end(), [&](const MediaPacket& f) { return f.SameData(p); });
        if (it == file.end())
            continue;
        j = static_cast<size_t>(it - file.begin()) + 1;
        if (!t || p.pts < *t)
            t = p.pts;
    }
    return t;
}

inline std::optional<double> Earliest(const std::vector<MediaPacket>& packets)
{
    std::optional<double> t;
    for (const auto& p : packets)
        if (!t || p.pts < *t)
            t = p.pts;
    return t;
}

// mkvinfo reads the file without a warning or an error and ffprobe lists `codecs` (one codec
// name a line) without a warning; with `decodes`, ffmpeg decodes it without a line of output.
inline void ExpectAcceptedMatroska(const std::string& file, const std::string& codecs, bool decodes = true)
{
    const auto info = RunCommand("mkvinfo " + ShellQuote(file) + " 2>&1");
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(info.output.find("Warning"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("Error"), std::string::npos) << info.output;
    const auto probe = RunCommand("ffprobe -v warning -show_entries stream=codec_name -of default=nw=1:nk=1 " +
                                  ShellQuote(file) + " 2>&1");
    EXPECT_EQ(probe.exitCode, 0);
    EXPECT_EQ(probe.output, codecs);
    if (decodes) {
        const auto decode = RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(file) + " -f null - 2>&1");
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_EQ(decode.output, "");
    }
}

// Per-frame CRC-32s of ffmpeg's decoding of the streams `map` names (-f framehash -hash crc32,
// the last field, in upper case); `extra` goes before the output options' end (a pixel format, a
// frame-rate mode).
inline std::vector<std::string> FfmpegFrameCrcs(const std::string& file, const std::string& map,
                                                const std::string& extra)
{
    const auto r = RunCommand("ffmpeg -v error -i " + ShellQuote(file) + " -map " + map + " " + extra +
                              " -f framehash -hash crc32 -");
    std::vector<std::string> out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string crc = line.substr(line.find_first_not_of(' ', comma + 1));
        for (char& c : crc)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(crc);
    }
    return out;
}

} // namespace QevTest
