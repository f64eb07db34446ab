#include "upgrade-pack/Progress.h"

#include <unistd.h>

#include <algorithm>

#include "upgrader/utils/FileOutput.h"

namespace vexo::upgradePack {

namespace {

// Back to the line's start, and the rest of the line cleared.
constexpr const char* kClear = "\r\033[K";

void Show(const std::string& text) {
    // A terminal that cannot take the line costs the line, not the command.
    (void)upgrader::utils::WriteAll(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

ProgressLine::ProgressLine(bool shown, const std::string& what)
    : shown_(shown && isatty(STDERR_FILENO) == 1), what_(what) {}

ProgressLine::~ProgressLine() { Done(); }

void ProgressLine::Done() {
    if (percent_ >= 0) {
        Show(kClear);
    }
    shown_ = false;
    percent_ = -1;
}

void ProgressLine::Start(uint64_t total) { total_ = total; }

void ProgressLine::Reached(uint64_t done) {
    if (!shown_ || total_ < kShownFrom || done == 0) {
        return;
    }
    const int percent = static_cast<int>(std::min(done, total_) * 100 / total_);
    if (percent == percent_) {
        return;
    }
    percent_ = percent;
    Show(std::string("\rupgrade-pack: ") + what_ + ": " + std::to_string(percent) + "%\033[K");
}

}  // namespace vexo::upgradePack
