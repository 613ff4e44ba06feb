// Terminal: the console of an interactive playback. When both standard input and standard output
// are terminals it takes the input over for single keys (no line editing, no echo; Ctrl+C still
// signals as usual) and puts the terminal modes back exactly as they were when it is destroyed,
// when Restore is called, and when a console control event other than Ctrl+C (Ctrl+\, hang-up)
// is about to end the process. Without a terminal it changes nothing and reads no keys.
//
// Keys come out as the virtual-key codes of the platform's keyboard messages (playerkeys.h), so
// the player handles a terminal's keys and a window's alike.
#pragma once

#include <string>
#include <vector>

class Terminal {
public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Interactive() const { return m_interactive; }
    // The keys typed since the last call, without waiting; keys the player has no use for are
    // left out.
    std::vector<int> ReadKeys();
    // Puts the modes back; later calls do nothing.
    void Restore();

    // The key codes of the bytes a terminal sends (exposed for the tests): one byte per key, or an
    // escape sequence for the cursor keys and Home; an Escape with nothing after it in the same
    // read is the Escape key.
    static std::vector<int> DecodeKeys(const std::string& bytes);

private:
    bool m_interactive = false;
};
