// How many processors this process may run on.
#pragma once

namespace morvia::platform {

// The processors the calling thread may be scheduled on: its CPU affinity
// (sched_getaffinity; on Windows the process's affinity mask in its
// processor group), so a process started under taskset or a job's CPU limit
// sees what it really has rather than every processor of the machine. At
// least 1; when the system does not answer, the machine's processor count.
unsigned usableProcessorCount();

} // namespace morvia::platform
