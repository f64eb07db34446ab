// A progress line on the terminal for the tool's long work: on standard
// error, only when it is a terminal, never with -q, and only for work large
// enough to take a while. Standard output, and so info --json, never has it.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::upgradePack {

class ProgressLine {
public:
    // "upgrade-pack: WHAT: N%", where shown is false with -q.
    ProgressLine(bool shown, const std::string& what);
    ~ProgressLine();  // Done()
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // The work is total bytes: the line is drawn only from kShownFrom on and
    // when standard error is a terminal.
    void Start(uint64_t total);
    // done bytes of the total are through; drawn when the percentage moves,
    // never for none.
    void Reached(uint64_t done);
    // Clears the line, before anything else is written to the terminal.
    void Done();

    static constexpr uint64_t kShownFrom = 4u << 20;

private:
    bool shown_;
    std::string what_;
    uint64_t total_ = 0;
    int percent_ = -1;  // the one drawn, -1 before any
};

}  // namespace vexo::upgradePack
