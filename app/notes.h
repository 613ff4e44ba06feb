// Notes: what a conversion met that the user should know but that did not stop it, printed after
// the progress line has ended, one line each: "NOTE=<text>" in script mode, "Note: <text>"
// otherwise. A clean conversion prints none, and notes never change the exit code.
//
// Torvane adds what it knows itself with Add. A filter's notes reach it through the platform's
// IQevNotes (qev/dshowext.h): the filter records each note with the output time where it
// happened, and Collect asks every filter of the graph for its notes once the graph has stopped.
// Print orders the notes by that time (notes without one first, each source's own order kept).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "qev/dshowext.h"

class Notes {
public:
    void Add(REFERENCE_TIME at, std::wstring text);
    // Appends the notes of every filter in the graph that offers IQevNotes.
    void Collect(IFilterGraph* pGraph);
    // Appends the notes of one filter, when it offers IQevNotes.
    void CollectFrom(IUnknown* pFilter);
    void Print(std::wostream& out, bool scriptMode) const;
    // Each note as a plain line of its own: the detail that follows a failure's report.
    void PrintDetail(std::wostream& out) const;
    bool Empty() const { return m_notes.empty(); }

private:
    struct Note {
        REFERENCE_TIME at; // QEV_NOTE_NO_TIME: none
        std::wstring text;
    };
    std::vector<Note> m_notes;
};
