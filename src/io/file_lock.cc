// The model's lock: tried without waiting through the seam, waited for
// here, and moved to the replacement by the save (file_save.cc).
#include "io/file_lock.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "io/file_steps.h"

using namespace file_steps;

namespace {

// Opens the image for its lock: for writing where it may be, as some file
// systems (NFS) lock only a file open so, else for reading. *forWrite says
// which.
int openForLock(FileSystem* fs, const std::string& name, OpenFile* file, FileInfo* info,
                bool* forWrite) {
  Place place(fs);
  *forWrite =
      place.resolve(name) == 0 && fs->openIn(place.folder, place.leaf, true, &file->handle) == 0;
  if (!*forWrite) {
    file->handle = NO_HANDLE;
    int e = fs->open(name, &file->handle);
    if (e != 0) return e;
  }
  int e = fs->statOpen(file->handle, info);
  return e != 0 ? e : kindError(*info);
}

// The answers of a file system that takes no locks at all.
bool refusesLocks(int error) {
  return error == ENOLCK || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

}  // namespace

IoStatus FileLock::acquire(const std::string& name, int waitMs,
                           const std::function<void()>& waiting) {
  release();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(waitMs);
  bool told = false;
  for (;;) {
    // Opened afresh for each try, and closed while waiting: where an open
    // file cannot be replaced, a waiting run's handle would hold off the
    // holder's save.
    OpenFile file(fs_);
    FileInfo locked;
    bool forWrite = false;
    int e = openForLock(fs_, name, &file, &locked, &forWrite);
    if (e != 0) return status(e == ENOENT ? IoResult::NOT_FOUND : IoResult::CANNOT_OPEN, e);
    do {
      e = fs_->lock(file.handle);
    } while (e == EINTR);
    if (e != 0 && e != EWOULDBLOCK) {
      if (refusesLocks(e)) return status(IoResult::UNLOCKABLE, e);
      // An image open only for reading is not writable either: its save
      // says so.
      return status(forWrite ? IoResult::WRITE_FAILED : IoResult::CANNOT_OPEN, e);
    }
    if (e == EWOULDBLOCK) {
      fs_->close(file.take());
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return status(IoResult::LOCKED, e);
      if (!told && waiting && now - start >= std::chrono::milliseconds(NOTICE_MS)) {
        told = true;
        waiting();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
      continue;
    }
    // While this run waited, the other one may have saved: the name is then
    // the replacement's, and the file locked here is no longer the image.
    FileInfo named;
    if (fs_->stat(name, &named) == 0 && named.device == locked.device &&
        named.file == locked.file) {
      handle_ = file.take();
      device_ = locked.device;
      file_ = locked.file;
      return status(IoResult::OK);
    }
    if (std::chrono::steady_clock::now() >= deadline) return status(IoResult::LOCKED, EWOULDBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
  }
}

void FileLock::release() {
  if (handle_ != NO_HANDLE) fs_->close(handle_);
  handle_ = NO_HANDLE;
}

bool FileLock::holds(const FileStamp& stamp) const {
  return held() && stamp.known && stamp.device == device_ && stamp.file == file_;
}
