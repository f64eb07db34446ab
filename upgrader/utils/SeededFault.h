// Faults that the power-cut tests build into variants of the upgrader
// (upgrader-fault-<name>, in the test builds alone), each the one step of a
// durable replacement or of the run's ending that it leaves out, so that a
// test can show the cut that finds it. The compile definition
// VEXO_SEEDED_FAULT names one; the upgrader, its library and every other
// program are built without it and have none.
#pragma once

namespace vexo::upgrader::utils {

enum class SeededFault {
    None,
    LogUnsynced,     // the lasting log's new copy renamed into place without its fsync
    FolderUnsynced,  // the log's folder not fsynced after that rename
    MarkerEarly,     // the start marker removed before the success line is on the flash
    LogInPlace,      // the lasting log rewritten in place: opened with O_TRUNC and written
};

#ifdef VEXO_SEEDED_FAULT
inline constexpr SeededFault kSeededFault = SeededFault::VEXO_SEEDED_FAULT;
#else
inline constexpr SeededFault kSeededFault = SeededFault::None;
#endif

}  // namespace vexo::upgrader::utils
