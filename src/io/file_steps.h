// What the files of the file layer share: results as values, a look at a
// file turned into its stamp, files and folders of the seam closed at the
// end of their scope, and a read until the bytes asked for are in.
#ifndef VXMEND_IO_FILE_STEPS_H_
#define VXMEND_IO_FILE_STEPS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/file_read.h"
#include "io/file_system.h"
#include "io/io_status.h"

namespace file_steps {

// Large writes go out in pieces, so that a failing write can be told from a
// short one and no single call exceeds what the system accepts.
const size_t WRITE_CHUNK = size_t(1) << 20;
// How often a lock is tried while another run holds it, and a refused
// rename again.
const int POLL_MS = 20;

IoStatus status(IoResult result, int error = 0, std::string file = std::string());

// The reason a look at a file that is not a regular one gives.
int kindError(const FileInfo& info);

FileStamp stampOf(const FileInfo& info);

bool sameState(const FileStamp& a, const FileStamp& b);

// A file open through the seam, closed at the end of its scope.
struct OpenFile {
  FileSystem* fs;
  Handle handle = NO_HANDLE;

  explicit OpenFile(FileSystem* f) : fs(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (handle != NO_HANDLE) fs->close(handle);
  }
  Handle take() {
    Handle h = handle;
    handle = NO_HANDLE;
    return h;
  }
};

// A folder the seam resolved, closed at the end of its scope.
struct Place {
  FileSystem* fs;
  Folder folder;
  std::string leaf;
  std::string path;  // as the user knows it

  explicit Place(FileSystem* f) : fs(f) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { fs->closeFolder(&folder); }
  int resolve(const std::string& name) { return fs->resolve(name, &folder, &leaf, &path); }
};

// Opens name for reading, a regular file only.
int openRegular(FileSystem* fs, const std::string& name, OpenFile* file, FileInfo* info);

// Reads until size bytes arrived or the file ends; *got is how many came.
// With at, they are read by position, from *at on. Where stop is set, the
// read is given up between pieces with ECANCELED. A watcher is told of
// each piece as part `part`.
int readFully(FileSystem* fs, Handle file, uint8_t* data, uint64_t size, uint64_t* got,
              const uint64_t* at = nullptr, const std::atomic<bool>* stop = nullptr,
              ReadWatcher* watcher = nullptr, size_t part = 0);

}  // namespace file_steps

#endif  // VXMEND_IO_FILE_STEPS_H_
