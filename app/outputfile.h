// OutputFile: where a conversion writes and how the finished file gets the output's name.
//
// Nothing that stands under the output's name is touched until the new file is complete: a
// regular file (or a name that does not exist yet) is written under a temporary name in the
// output's own folder ("NAME.XXXXXXXX.part", unique per run) and moved over the output's name
// in one step when the conversion has finished. So a run that fails, is killed or meets a full
// disk leaves the older file as it was (a killed run leaves only its temporary), and of two
// conversions to one name the last to finish wins with a whole file. An output that exists and
// is not a regular file cannot be replaced that way: a device (such as /dev/null) is written in
// place, a folder is refused.
//
// Before anything is opened for writing, an output that is the same file as the input or any
// part of its title set (same device and file index, whatever link or path leads to it) is
// refused, so a conversion never overwrites what it reads.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "qev/win32.h"

class OutputFile {
public:
    explicit OutputFile(std::wostream& out) : m_out(out) {}
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Decides how the output is written, touching nothing: 0, or 1 after printing why the
    // output is refused (the same file as an input, a folder).
    int Prepare(LPCWSTR output, LPCWSTR input);
    // Creates the temporary file (nothing when writing in place); the Win32 failure otherwise.
    // An existing output that may not be written stays refused as writing it in place would be.
    HRESULT Create();
    // The temporary file, or the output itself when it is written in place.
    LPCWSTR WritePath() const { return m_writePath.c_str(); }
    LPCWSTR Output() const { return m_output.c_str(); }
    bool InPlace() const { return m_inPlace; }
    // Gives the finished file the output's name: 0, or 1 after printing why it failed (the file
    // then stays under its temporary name, which the message gives).
    int Commit();
    // Removes the temporary file, if there is one that was not committed.
    void Discard();

    // Whether the Matroska file at path is complete and holds at least one whole picture a
    // player can decode: a key frame of a video track (MPEG video with its sequence header in
    // CodecPrivate), or, in a file without video, any block. A run stopped before its first
    // picture reached the file may still have written sound; such a file has a video track no
    // reader can open. False when the file cannot be read as such, is cut short or has an
    // element of unknown size.
    static bool HoldsAPicture(LPCWSTR path);

    // The paths of the files a conversion of input may read: the input itself and, when its name
    // is that of a title-set part (VTS_tt_n.VOB), every part of that set in its folder.
    static std::vector<std::wstring> InputFiles(LPCWSTR input);

private:
    std::wostream& m_out;
    std::wstring m_output;    // as given
    std::wstring m_writePath; // what the writer opens
    std::wstring m_temp;      // the temporary file, empty when writing in place or committed
    bool m_inPlace = false;
    bool m_readOnly = false; // an existing output without write permission
};
