// The file layer: the reads of the drawings, the table and the images, the
// lock that keeps runs on one model apart, and the crash-safe save of an
// image with its backup. Written once, above the seam of system calls
// (file_system.h), so that every platform runs the same steps; every
// failure comes back as a value with the system's reason. Each job has a
// file of its own; this header brings them all.
#ifndef VXMEND_IO_FILE_IO_H_
#define VXMEND_IO_FILE_IO_H_

#include "io/file_lock.h"
#include "io/file_read.h"
#include "io/file_save.h"
#include "io/file_system.h"
#include "io/io_status.h"
#include "io/stale_temporaries.h"

#endif  // VXMEND_IO_FILE_IO_H_
