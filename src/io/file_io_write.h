// What the two platforms' file access shares: the write loop of
// replaceFile(), which goes through FileOps so that the fault tests see and
// steer each call, and the filling of a test's FileOps with the real calls.
#ifndef VXMEND_IO_FILE_IO_WRITE_H_
#define VXMEND_IO_FILE_IO_WRITE_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "io/file_io.h"

// Large writes go out in pieces, so that a failing write can be told from a
// short one and no single call exceeds what the system accepts.
const size_t WRITE_CHUNK = 1 << 20;

inline bool writeFully(const FileOps* ops, int fd, const uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done;
    if (want > WRITE_CHUNK) want = WRITE_CHUNK;
    int64_t n = ops->write(fd, data + done, static_cast<size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// A test's ops with the real call wherever it leaves one out.
inline FileOps completedOps(const FileOps* ops, const FileOps& real) {
  if (!ops) return real;
  FileOps all = *ops;
  if (!all.write) all.write = real.write;
  if (!all.flush) all.flush = real.flush;
  if (!all.rename) all.rename = real.rename;
  if (!all.flushFolder) all.flushFolder = real.flushFolder;
  if (!all.flushFileSystem) all.flushFileSystem = real.flushFileSystem;
  if (!all.read) all.read = real.read;
  if (!all.link) all.link = real.link;
  return all;
}

#endif  // VXMEND_IO_FILE_IO_WRITE_H_
