// Every way an upgrade run ends. What each ending does (restore the
// auto-start programs, mask the console's login unit, return the log, the
// exit status) is one row of the table in RunEnding.cpp.
#pragma once

#include <string>

enum class RunEnding {
    ArgumentsMissing,  // too few arguments: nothing has been changed yet
    Abort,             // any failure before a package was read
    Installation,      // a package was read, whatever the extraction or the installer did
};

// Takes the ending's steps in order and calls SyncAndReboot last, with the
// two program paths and the ending's exit status; returns its result.
// is1889Origin chooses the console fix-ups and matters only to the endings
// that make them.
int EndRun(RunEnding ending, const std::string& feederPath, const std::string& flasherPath,
           bool is1889Origin);
