// How many processors this process may run on.
#ifndef VXMEND_PLATFORM_USABLE_CORES_H_
#define VXMEND_PLATFORM_USABLE_CORES_H_

// The processors of the process's affinity (taskset, a container's cpuset,
// Windows' process affinity mask), at least 1. The machine may have more,
// which threads could not use: std::thread::hardware_concurrency counts
// those too.
unsigned usableCores();

#endif  // VXMEND_PLATFORM_USABLE_CORES_H_
