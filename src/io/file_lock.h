// The lock that keeps runs on one model apart.
#ifndef VXMEND_IO_FILE_LOCK_H_
#define VXMEND_IO_FILE_LOCK_H_

#include <cstdint>
#include <functional>
#include <string>

#include "io/file_system.h"
#include "io/io_status.h"

// An exclusive lock on a file, between runs of vxmend: a second run that asks
// for it waits until the first lets it go (at release(), destruction or the
// process's end). Given to replaceFile() of the same file, it moves to the
// replacement, locked before it takes the name, so the file stays locked
// across its saves.
class FileLock {
 public:
  static constexpr int WAIT_MS = 60000;
  // How long a wait goes before the caller is told that it waits.
  static constexpr int NOTICE_MS = 1000;

  explicit FileLock(FileSystem* fs = nullptr) : fs_(orReal(fs)) {}
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Locks the file name refers to (a link is followed), waiting up to
  // waitMs; once it has waited NOTICE_MS, waiting() is called, once.
  // Returns IoResult::OK; IoResult::NOT_FOUND or IoResult::CANNOT_OPEN when the file cannot be
  // opened for reading; IoResult::LOCKED when another run held it all along;
  // IoResult::UNLOCKABLE when its file system refuses locks (nothing is held then,
  // error tells why).
  IoStatus acquire(const std::string& name, int waitMs = WAIT_MS,
                   const std::function<void()>& waiting = nullptr);
  void release();
  bool held() const { return handle_ != NO_HANDLE; }
  // Whether the lock is on the file stamp describes.
  bool holds(const FileStamp& stamp) const;

 private:
  friend class PreparedReplacement;  // a save moves the lock to the replacement
  FileSystem* fs_;
  Handle handle_ = NO_HANDLE;
  uint64_t device_ = 0;
  uint64_t file_ = 0;
};

#endif  // VXMEND_IO_FILE_LOCK_H_
