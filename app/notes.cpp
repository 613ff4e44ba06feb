/*
 * Gathers one-line notes into a single list, from direct Add calls and from a graph's filters, and
 * writes them out in the order added or sorted by time.
 */
#include "app/notes.h"

#include <algorithm>
#include <ostream>

#include "common/comptr.h"

void Notes::Add(REFERENCE_TIME at, std::wstring text)
{
    // A note is one line: a line end inside would break the NOTE= form.
    std::replace_if(text.begin(), text.end(), [](wchar_t c) { return c == L'\n' || c == L'\r'; }, L' ');
    // Every negative time becomes the same no-time value, so such notes compare equal when Print
    // sorts them.
    m_notes.push_back({at < 0 ? QEV_NOTE_NO_TIME : at, std::move(text)});
}

void Notes::Collect(IFilterGraph* pGraph)
{
    Qev::ComPtr<IEnumFilters> pEnum;
    if (!pGraph || FAILED(pGraph->EnumFilters(pEnum.GetAddressOf())) || !pEnum)
        return;
    for (;;) {
        Qev::ComPtr<IBaseFilter> pFilter;
        if (pEnum->Next(1, pFilter.GetAddressOf(), nullptr) != S_OK)
            return;
        CollectFrom(pFilter.Get());
    }
}

void Notes::CollectFrom(IUnknown* pFilter)
{
    Qev::ComPtr<IQevNotes> pNotes;
    if (!pFilter || FAILED(pFilter->QueryInterface(IID_IQevNotes, pNotes.AsOut())) || !pNotes)
        return;
    for (ULONG i = 0;; ++i) {
        REFERENCE_TIME at = QEV_NOTE_NO_TIME;
        LPWSTR text = nullptr;
        if (pNotes->GetNote(i, &at, &text) != S_OK || !text) {
            // CoTaskMemFree ignores null, so this one exit serves both a failed call and a missing
            // text.
            CoTaskMemFree(text);
            return;
        }
        Add(at, text);
        CoTaskMemFree(text);
    }
}

void Notes::PrintDetail(std::wostream& out) const
{
    for (const Note& n : m_notes)
        out << n.text << std::endl;
}

void Notes::Print(std::wostream& out, bool scriptMode) const
{
    // Sorting pointers leaves m_notes in the order added, which PrintDetail relies on.
    std::vector<const Note*> order;
    for (const Note& n : m_notes)
        order.push_back(&n);
    // Stable, so notes added with times 50, 20, 50 print as second, first, third.
    std::stable_sort(order.begin(), order.end(), [](const Note* a, const Note* b) { return a->at < b->at; });
    for (const Note* n : order)
        out << (scriptMode ? L"NOTE=" : L"Note: ") << n->text << std::endl;
}
