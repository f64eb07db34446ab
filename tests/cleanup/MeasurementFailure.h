// Makes the free space of "/" impossible to measure for the rest of the
// calling process: every later statvfs() fails with EIO. Each test case runs
// in a process and a simulated router of its own, so nothing else is hit.
//
// A test program that uses it links MeasurementFailure.cpp, whose statvfs()
// takes the C library's place for the whole program. A system-call filter
// would not do: the armhf suites run under an emulator that refuses them,
// and the C library reaches the kernel by another call on each target.
#pragma once

namespace simtest {

void FailEveryStatvfs();

}  // namespace simtest
