// How a call of the file layer ends, and what identifies a file's state
// when it was read.
#ifndef VXMEND_IO_IO_STATUS_H_
#define VXMEND_IO_IO_STATUS_H_

#include <cstdint>
#include <string>

#include "io/file_system.h"

enum class IoResult {
  OK = 0,
  NOT_FOUND,     // the name could not be looked up
  CANNOT_OPEN,   // the file (or a temporary beside it) could not be opened
  SHORT,         // fewer bytes than expected could be read
  WRITE_FAILED,  // writing, flushing or renaming failed part-way
  CHANGED,       // another program changed the file since it was read
  NOT_DURABLE,   // the file was replaced, but the rename may not survive a power loss
  LOCKED,        // another run held the file's lock for the whole wait
  NO_MEMORY,     // no buffer for what the file holds
  UNLOCKABLE,    // the file system refuses locks: nothing is held
};

// How a call of the file layer ended: its result, the system's reason (0
// where none applies; for IoResult::SHORT 0 means the file ended early), and the
// file the reason is about where that is not the one the call was given
// (a backup beside an image, say).
struct IoStatus {
  IoResult result = IoResult::OK;
  int error = 0;
  std::string file;

  bool ok() const { return result == IoResult::OK; }
};

// What identifies a file's state when it was read: the file itself, its size
// and its modification time. An image is not replaced when its file no
// longer matches, as another program wrote it meanwhile.
struct FileStamp {
  bool known = false;    // false: the content did not come from the file
  bool changed = false;  // the file changed while it was being read
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t modifiedSec = 0;
  int64_t modifiedNsec = 0;
};

// A null file system is the real one.
FileSystem* orReal(FileSystem* fs);

#endif  // VXMEND_IO_IO_STATUS_H_
