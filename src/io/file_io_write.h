// What the two platforms' file access shares: the write loop of
// replaceFile(), which goes through FileOps so that the fault tests see and
// steer each call, the read of an image to its end, and the filling of a
// test's FileOps with the real calls.
#ifndef VXMEND_IO_FILE_IO_WRITE_H_
#define VXMEND_IO_FILE_IO_WRITE_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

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

// Reads a file whose size was looked up as capacity into *data, which holds
// that many bytes, and on to its end: a file that grew since is read whole.
// read(p, n) reads up to n bytes as the platform's loop does: the count, 0
// at the end, or -1. Sets *size to the bytes read.
template <typename Read>
IoResult readToEnd(Read read, std::unique_ptr<uint8_t[]>* data, uint64_t capacity, uint64_t* size) {
  int64_t got = read(data->get(), capacity);
  if (got < 0 || static_cast<uint64_t>(got) < capacity) return IO_SHORT;
  uint64_t done = capacity;
  for (;;) {
    uint8_t more[1 << 16];
    int64_t n = read(more, sizeof more);
    if (n < 0) return IO_SHORT;
    if (n == 0) break;
    uint64_t need = done + static_cast<uint64_t>(n);
    if (need > capacity) {
      uint64_t grown = capacity * 2 > need ? capacity * 2 : need;
      std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
      if (!bigger) return IO_NO_MEMORY;
      if (done) memcpy(bigger.get(), data->get(), done);
      *data = std::move(bigger);
      capacity = grown;
    }
    memcpy(data->get() + done, more, static_cast<size_t>(n));
    done = need;
  }
  *size = done;
  return IO_OK;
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
