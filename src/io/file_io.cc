// The file layer's steps, the same on every platform: only the seam's calls
// (file_system.h) touch the system. Only regular files are read (a folder
// or a device is "cannot open", and opening never blocks), and an image is
// only ever replaced whole, through a temporary file beside it.
#include "io/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "platform/spread_thread.h"
#include "io/temp_name.h"

namespace {

// Large writes go out in pieces, so that a failing write can be told from a
// short one and no single call exceeds what the system accepts; reads ask
// for at most what every system's read takes in one call.
const size_t WRITE_CHUNK = size_t(1) << 20;
const size_t READ_CHUNK = size_t(1) << 30;
// A read that may be given up is made in pieces this large.
const size_t STOPPABLE_CHUNK = size_t(8) << 20;
const unsigned MAX_READ_THREADS = 8;
const int NAME_ATTEMPTS = 100;
// How often a lock is tried while another run holds it, and how many times
// a rename that an open file holds off is tried.
const int POLL_MS = 20;
const int RENAME_ATTEMPTS = 10;

IoStatus status(IoResult result, int error = 0, std::string file = std::string()) {
  IoStatus s;
  s.result = result;
  s.error = error;
  s.file = std::move(file);
  return s;
}

// The reason a look at a file that is not a regular one gives.
int kindError(const FileInfo& info) {
  return info.kind == FileInfo::REGULAR  ? 0
         : info.kind == FileInfo::FOLDER ? EISDIR
                                         : IO_NOT_REGULAR;
}

FileStamp stampOf(const FileInfo& info) {
  FileStamp stamp;
  stamp.known = true;
  stamp.device = info.device;
  stamp.file = info.file;
  stamp.size = info.size;
  stamp.modifiedSec = info.modifiedSec;
  stamp.modifiedNsec = info.modifiedNsec;
  return stamp;
}

bool sameState(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.file == b.file && a.size == b.size &&
         a.modifiedSec == b.modifiedSec && a.modifiedNsec == b.modifiedNsec;
}

// The refusals of a link by a file system without hard links (FAT, some
// network shares, or a link count at its limit): a backup is then a copy.
bool noHardLinks(int error) {
  return error == EPERM || error == EXDEV || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EMLINK || error == ENOSYS;
}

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
int openRegular(FileSystem* fs, const std::string& name, OpenFile* file, FileInfo* info) {
  int e = fs->open(name, &file->handle);
  if (e != 0) return e;
  e = fs->statOpen(file->handle, info);
  return e != 0 ? e : kindError(*info);
}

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

// Reads until size bytes arrived or the file ends; *got is how many came.
// With at, they are read by position, from *at on. Where stop is set, the
// read is given up between pieces with ECANCELED. A watcher is told of
// each piece as part `part`.
int readFully(FileSystem* fs, Handle file, uint8_t* data, uint64_t size, uint64_t* got,
              const uint64_t* at = nullptr, const std::atomic<bool>* stop = nullptr,
              ReadWatcher* watcher = nullptr, size_t part = 0) {
  const uint64_t chunk = watcher ? WATCHED_PIECE_BYTES : stop ? STOPPABLE_CHUNK : READ_CHUNK;
  uint64_t done = 0;
  while (done < size) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      *got = done;
      return ECANCELED;
    }
    const uint64_t want = size - done < chunk ? size - done : chunk;
    size_t n = 0;
    const size_t asked = static_cast<size_t>(want);
    int e = at ? fs->readAt(file, *at + done, data + done, asked, &n)
               : fs->read(file, data + done, asked, &n);
    if (e == EINTR) continue;
    if (e != 0) {
      *got = done;
      return e;
    }
    if (n == 0) break;
    done += n;
    if (watcher) watcher->arrived(part, (at ? *at : 0) + done);
  }
  *got = done;
  return 0;
}

// Reads the first size bytes as up to `threads` parts by position, each on
// a thread of its own where one can be started: copying a large file out of
// the system's cache goes faster on several processors than on one. *got
// and the error are those of one read from the start: the bytes up to the
// first part that came short or failed.
int readSideBySide(FileSystem* fs, Handle file, uint8_t* data, uint64_t size, unsigned threads,
                   uint64_t partBytes, const std::atomic<bool>* stop, ReadWatcher* watcher,
                   uint64_t* got) {
  struct Part {
    uint64_t from = 0, length = 0, got = 0;
    int error = 0;
  };
  Part parts[MAX_READ_THREADS];
  uint64_t count = std::min<uint64_t>({threads, MAX_READ_THREADS, size / partBytes});
  if (count == 0) count = 1;
  // Parts meet where the memory's huge pages do, so that no two threads
  // fault in the same page.
  const uint64_t base = reinterpret_cast<uintptr_t>(data);
  const uint64_t page = std::min<uint64_t>(uint64_t(2) << 20, partBytes);
  auto boundary = [&](uint64_t k) -> uint64_t {
    if (k == 0 || k == count) return k == 0 ? 0 : size;
    const uint64_t at = base + k * (size / count);
    return std::min(size, (at + page - 1) / page * page - base);
  };
  for (uint64_t k = 0; k < count; ++k) {
    parts[k].from = boundary(k);
    parts[k].length = boundary(k + 1) - parts[k].from;
  }
  if (watcher) {
    uint64_t starts[MAX_READ_THREADS];
    for (uint64_t k = 0; k < count; ++k) starts[k] = parts[k].from;
    watcher->reading(data, size, starts, static_cast<size_t>(count));
  }
  auto read = [&](Part* part) {
    part->error = readFully(fs, file, data + part->from, part->length, &part->got, &part->from,
                            stop, watcher, static_cast<size_t>(part - parts));
  };
  SpreadThread started[MAX_READ_THREADS];
  for (uint64_t k = 1; k < count; ++k) {
    try {
      Part* part = &parts[k];
      started[k] = SpreadThread([&read, part] { read(part); });
    } catch (const std::exception&) {
      read(&parts[k]);  // no thread to be had: read here
    }
  }
  read(&parts[0]);
  for (uint64_t k = 1; k < count; ++k) {
    if (started[k].joinable()) started[k].join();
  }
  *got = 0;
  for (uint64_t k = 0; k < count; ++k) {
    *got += parts[k].got;
    if (parts[k].error != 0 || parts[k].got < parts[k].length) return parts[k].error;
  }
  return 0;
}

int writeFully(FileSystem* fs, Handle file, const uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done;
    if (want > WRITE_CHUNK) want = WRITE_CHUNK;
    size_t n = 0;
    int e = fs->write(file, data + done, static_cast<size_t>(want), &n);
    if (e == EINTR) continue;
    if (e != 0) return e;
    if (n == 0) return EIO;
    done += n;
  }
  return 0;
}

// A temporary file beside the image. Where the system offers unnamed files
// the content is written before the file has a name, so a run killed while
// writing leaves nothing behind; it gets its name just before the rename.
// Elsewhere it is named from the start, for a later save under the model's
// lock to remove should the run be killed. Until release(), the end of its
// scope closes it and removes its name, so that no failed save leaves it.
struct TempFile {
  FileSystem* fs;
  const Folder& folder;
  const std::string& leaf;
  Handle handle = NO_HANDLE;
  bool named = false;
  std::string name;

  TempFile(FileSystem* f, const Folder& in, const std::string& image)
      : fs(f), folder(in), leaf(image) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (handle != NO_HANDLE) fs->close(handle);
    if (named) fs->unlink(folder, name);
  }

  int create(const FileAccess& access) {
    if (fs->createUnnamed(folder, &handle) == 0) return 0;
    handle = NO_HANDLE;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
      std::string candidate = makeTempName(leaf);
      // Room for the name before the file exists: once it does, taking the
      // name must not fail.
      name.reserve(candidate.size());
      int e = fs->create(folder, candidate, access, &handle);
      if (e == 0) {
        name.swap(candidate);
        named = true;
        return 0;
      }
      handle = NO_HANDLE;
      if (e != EEXIST) return e;
    }
    return IO_NO_TEMP_NAME;
  }

  // Gives an unnamed file its name beside the image.
  int giveName() {
    for (int attempt = 0; !named && attempt < NAME_ATTEMPTS; ++attempt) {
      std::string candidate = makeTempName(leaf);
      int e = fs->nameUnnamed(handle, folder, candidate);
      if (e == 0) {
        name.swap(candidate);
        named = true;
      } else if (e != EEXIST) {
        return e;
      }
    }
    return named ? 0 : IO_NO_TEMP_NAME;
  }

  int close() {
    Handle h = handle;
    handle = NO_HANDLE;
    return fs->close(h);
  }

  // Once renamed over its target the name is not a temporary's any more.
  void release() { named = false; }
};

// Gives the file from a second name of the kind given beside the image.
int linkAsTemp(FileSystem* fs, const Folder& folder, const std::string& from,
               const std::string& leaf, TempKind kind, std::string* name) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string candidate = makeTempName(leaf, kind);
    int e = fs->link(folder, from, candidate);
    if (e == 0) {
      name->swap(candidate);
      return 0;
    }
    if (e != EEXIST) return e;
  }
  return IO_NO_TEMP_NAME;
}

// Copies the image, as it is now, to a flushed and named temporary file
// beside it with the image's access rules: the backup where the file system
// has no hard links. The file copied must be the one checked (image).
IoStatus copyImage(FileSystem* fs, const Place& place, const FileInfo& image,
                   const FileAccess& access, TempFile* copy) {
  OpenFile from(fs);
  FileInfo now;
  int e = fs->openIn(place.folder, place.leaf, false, &from.handle);
  if (e == 0) e = fs->statOpen(from.handle, &now);
  if (e != 0) return status(IO_WRITE_FAILED, e);
  if (now.device != image.device || now.file != image.file) {
    return status(IO_CHANGED, IO_CHANGED_SINCE_READ);
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[WRITE_CHUNK]);
  if (!buffer) return status(IO_WRITE_FAILED, ENOMEM);
  if ((e = copy->create(access)) != 0) return status(IO_WRITE_FAILED, e);
  (void)fs->setOwner(copy->handle, access);
  uint64_t copied = 0;
  for (;;) {
    uint64_t n = 0;
    if ((e = readFully(fs, from.handle, buffer.get(), WRITE_CHUNK, &n)) != 0) break;
    if (n == 0) break;
    if ((e = writeFully(fs, copy->handle, buffer.get(), n)) != 0) break;
    copied += n;
  }
  if (e == 0 && copied != image.size) return status(IO_CHANGED, IO_CHANGED_SINCE_READ);
  if (e == 0) e = fs->setAccess(copy->handle, access);
  if (e == 0) e = fs->flush(copy->handle);
  if (e == 0) e = copy->giveName();
  if (e == 0) e = copy->close();
  return e == 0 ? status(IO_OK) : status(IO_WRITE_FAILED, e);
}

// The image's old content under the name IMAGE.bak, given before the new
// content takes the image's name. Until finish(), the end of its scope
// undoes it: the older backup gets the .bak name back, and no temporary
// name is left. A kill skips the undo; then the older backup, held aside
// under a name that says so, gets its name back from the next save under
// the model's lock where the .bak name is free (removeStaleTemporaries).
struct Backup {
  FileSystem* fs;
  const Place& place;
  std::string bak;
  std::string fresh;        // the new backup's temporary name, until its rename
  std::string older;        // the older backup's name aside
  bool olderMoved = false;  // it was renamed aside: the .bak name was free
  bool placed = false;      // the new backup holds the .bak name

  Backup(FileSystem* f, const Place& p) : fs(f), place(p), bak(p.leaf + ".bak") {}
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup() {
    const Folder& dir = place.folder;
    if (!fresh.empty()) fs->unlink(dir, fresh);
    if (!older.empty() && (placed || olderMoved)) {
      fs->rename(dir, older, bak);
    } else if (!older.empty()) {
      fs->unlink(dir, older);
    } else if (placed) {
      fs->unlink(dir, bak);
    }
  }

  IoStatus make(const FileInfo& image, const FileAccess& access) {
    const Folder& dir = place.folder;
    const std::string bakPath = place.path + ".bak";
    // The old file itself becomes the backup: no copy, whatever its size.
    int e = linkAsTemp(fs, dir, place.leaf, place.leaf, TEMP_FILE, &fresh);
    if (e == 0) {
      FileInfo linked;
      if ((e = fs->statIn(dir, fresh, &linked)) != 0) return status(IO_WRITE_FAILED, e);
      if (linked.device != image.device || linked.file != image.file) {
        return status(IO_CHANGED, IO_CHANGED_SINCE_READ);
      }
    } else if (noHardLinks(e)) {
      TempFile copy(fs, dir, place.leaf);
      IoStatus copied = copyImage(fs, place, image, access, &copy);
      if (!copied.ok()) return copied;
      fresh = copy.name;
      copy.release();
    } else {
      return status(IO_WRITE_FAILED, e);
    }
    // An older backup stays under a second name until the image is
    // replaced, to be put back if it is not.
    FileInfo old;
    e = fs->statIn(dir, bak, &old);
    if (e == 0) {
      if (old.kind == FileInfo::FOLDER) return status(IO_WRITE_FAILED, EISDIR, bakPath);
      e = linkAsTemp(fs, dir, bak, place.leaf, TEMP_ASIDE, &older);
      if (e != 0 && !noHardLinks(e)) return status(IO_WRITE_FAILED, e, bakPath);
      if (e != 0) {
        older = makeTempName(place.leaf, TEMP_ASIDE);
        if ((e = fs->rename(dir, bak, older)) != 0) {
          older.clear();
          return status(IO_WRITE_FAILED, e, bakPath);
        }
        olderMoved = true;
      }
    } else if (e != ENOENT) {
      return status(IO_WRITE_FAILED, e, bakPath);
    }
    if ((e = fs->rename(dir, fresh, bak)) != 0) return status(IO_WRITE_FAILED, e, bakPath);
    // A run killed between its two renames left the .bak a second name of
    // the image; a rename between two names of one file leaves both.
    fs->unlink(dir, fresh);
    fresh.clear();
    placed = true;
    return status(IO_OK);
  }

  // The image is replaced: the older backup goes.
  void finish() {
    std::string aside;
    aside.swap(older);
    placed = false;
    if (!aside.empty()) fs->unlink(place.folder, aside);
  }
};

}  // namespace

FileSystem* orReal(FileSystem* fs) { return fs ? fs : realFileSystem(); }

IoStatus readTextFile(FileSystem* fs, const std::string& name, std::string* text) {
  fs = orReal(fs);
  OpenFile file(fs);
  FileInfo info;
  int e = openRegular(fs, name, &file, &info);
  if (e != 0) return status(IO_CANNOT_OPEN, e);
  text->clear();
  // The size is only a hint: the file is read to its end whatever it says.
  // The text is read straight into its place, in as few calls as the
  // system takes, then whatever follows in pieces.
  if (info.size > 0 && info.size < text->max_size()) {
    text->resize(static_cast<size_t>(info.size));
    uint64_t done = 0;
    e = readFully(fs, file.handle, reinterpret_cast<uint8_t*>(&(*text)[0]), info.size, &done);
    if (e != 0) return status(IO_CANNOT_OPEN, e);
    text->resize(static_cast<size_t>(done));
    if (done < info.size) return status(IO_OK);
  }
  char buf[1 << 16];
  for (;;) {
    size_t n = 0;
    e = fs->read(file.handle, buf, sizeof buf, &n);
    if (e == EINTR) continue;
    if (e != 0) return status(IO_CANNOT_OPEN, e);
    if (n == 0) break;
    text->append(buf, n);
  }
  return status(IO_OK);
}

IoStatus fileSizeByName(FileSystem* fs, const std::string& name, uint64_t* size) {
  FileInfo info;
  int e = orReal(fs)->stat(name, &info);
  if (e != 0) return status(IO_NOT_FOUND, e);
  *size = info.size;
  return status(IO_OK);
}

IoStatus readFileToEnd(FileSystem* fs, const std::string& name, std::unique_ptr<uint8_t[]>* data,
                       uint64_t* size, FileStamp* stamp, unsigned threads, uint64_t partBytes,
                       const std::atomic<bool>* stop, ReadWatcher* watcher) {
  fs = orReal(fs);
  OpenFile file(fs);
  FileInfo before;
  int e = openRegular(fs, name, &file, &before);
  if (e != 0) return status(IO_CANNOT_OPEN, e);
  // The size was looked up by name; a file that grew since is read whole.
  uint64_t capacity = *size;
  uint64_t done = 0;
  // Read by position once, the rest must be too: where read() would go on
  // from differs between systems.
  if (partBytes == 0) partBytes = 1;
  const bool byPosition = threads > 1 && capacity / 2 >= partBytes;
  if (watcher && !byPosition) {
    const uint64_t start = 0;
    watcher->reading(data->get(), capacity, &start, 1);
  }
  e = byPosition ? readSideBySide(fs, file.handle, data->get(), capacity, threads, partBytes, stop,
                                  watcher, &done)
                 : readFully(fs, file.handle, data->get(), capacity, &done, nullptr, stop, watcher);
  if (e != 0 || done < capacity) return status(IO_SHORT, e);
  for (;;) {
    uint8_t more[1 << 16];
    uint64_t n = 0;
    e = readFully(fs, file.handle, more, sizeof more, &n, byPosition ? &done : nullptr, stop);
    if (e != 0) return status(IO_SHORT, e);
    if (n == 0) break;
    uint64_t need = done + n;
    if (need > capacity) {
      uint64_t grown = capacity * 2 > need ? capacity * 2 : need;
      std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
      if (!bigger) return status(IO_NO_MEMORY, ENOMEM);
      if (done) memcpy(bigger.get(), data->get(), done);
      *data = std::move(bigger);
      capacity = grown;
    }
    memcpy(data->get() + done, more, n);
    done = need;
  }
  FileInfo after;
  if ((e = fs->statOpen(file.handle, &after)) != 0) return status(IO_CANNOT_OPEN, e);
  *stamp = stampOf(before);
  // Written while read: the content may be neither the old nor the new.
  stamp->changed = done != before.size || !sameState(*stamp, stampOf(after));
  *size = done;
  return status(IO_OK);
}

bool stillAsStamped(FileSystem* fs, const std::string& name, const FileStamp& stamp) {
  FileInfo now;
  return stamp.known && !stamp.changed && orReal(fs)->stat(name, &now) == 0 &&
         sameState(stamp, stampOf(now));
}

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
    if (e != 0) return status(e == ENOENT ? IO_NOT_FOUND : IO_CANNOT_OPEN, e);
    do {
      e = fs_->lock(file.handle);
    } while (e == EINTR);
    if (e != 0 && e != EWOULDBLOCK) {
      if (refusesLocks(e)) return status(IO_UNLOCKABLE, e);
      // An image open only for reading is not writable either: its save
      // says so.
      return status(forWrite ? IO_WRITE_FAILED : IO_CANNOT_OPEN, e);
    }
    if (e == EWOULDBLOCK) {
      fs_->close(file.take());
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return status(IO_LOCKED, e);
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
      return status(IO_OK);
    }
    if (std::chrono::steady_clock::now() >= deadline) return status(IO_LOCKED, EWOULDBLOCK);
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

void removeStaleTemporaries(FileSystem* fs, const std::string& name,
                            std::vector<std::string>* leftAlone) {
  fs = orReal(fs);
  Place place(fs);
  std::vector<std::string> names;
  if (place.resolve(name) != 0 || fs->list(place.folder, &names) != 0) return;
  const std::string bak = place.leaf + ".bak";
  FileInfo info, image;
  const int bakLooked = fs->statIn(place.folder, bak, &info);
  bool bakTaken = bakLooked != ENOENT;
  // A save killed after its backup took the .bak name, before its image
  // was replaced, left the .bak a second name of the image itself: the
  // older backup held aside is the backup still.
  bool bakIsImage = bakLooked == 0 && info.kind == FileInfo::REGULAR &&
                    fs->statIn(place.folder, place.leaf, &image) == 0 &&
                    image.device == info.device && image.file == info.file;
  const std::string folderPath = place.path.substr(0, place.path.size() - place.leaf.size());
  for (const std::string& n : names) {
    const TempKind kind = tempKindOf(n, place.leaf);
    if (kind == TEMP_NONE) continue;
    // Only the files a save makes: what else has such a name is the
    // user's, whatever it is.
    if (fs->statIn(place.folder, n, &info) != 0) continue;
    if (info.kind != FileInfo::REGULAR) {
      if (leftAlone) leftAlone->push_back(folderPath + n);
      continue;
    }
    if (kind == TEMP_ASIDE && (!bakTaken || bakIsImage) && fs->rename(place.folder, n, bak) == 0) {
      bakTaken = true;
      bakIsImage = false;
    } else {
      fs->unlink(place.folder, n);
    }
  }
}

namespace {

// A rename would replace even a read-only file, so the save asks for write
// access to the file itself first; opening it so leaves it untouched. Root
// opens any file, so a file without a single write bit is refused too.
int checkWritable(FileSystem* fs, const Place& place, FileInfo* image, FileAccess* access) {
  OpenFile check(fs);
  int e = fs->openIn(place.folder, place.leaf, true, &check.handle);
  if (e == 0) e = fs->statOpen(check.handle, image);
  if (e == 0) e = kindError(*image);
  if (e == 0 && !image->writable) e = EACCES;
  if (e == 0) e = fs->getAccess(check.handle, access);
  return e;
}

// The image as a save takes it: writable, and still as stamp says where
// the stamp is known.
IoStatus takeImage(FileSystem* fs, const Place& place, const FileStamp* stamp, FileInfo* image,
                   FileAccess* access) {
  const int e = checkWritable(fs, place, image, access);
  if (e != 0) return status(IO_CANNOT_OPEN, e);
  if (stamp && stamp->known && (stamp->changed || !sameState(*stamp, stampOf(*image)))) {
    return status(IO_CHANGED, IO_CHANGED_SINCE_READ);
  }
  return status(IO_OK);
}

bool sameAccess(const FileAccess& a, const FileAccess& b) {
  return a.mode == b.mode && a.owner == b.owner && a.group == b.group && a.hasAcl == b.hasAcl &&
         a.acl == b.acl && a.attributes == b.attributes;
}

}  // namespace

// What a replacement written beside its file holds on to until it takes
// the file's place: the file's place, what it was, and the temporary file.
struct PreparedReplacement::State {
  explicit State(FileSystem* f) : fs(f), place(f), temp(f, place.folder, place.leaf) {}
  FileSystem* fs;
  Place place;
  FileInfo image;
  FileAccess access;
  TempFile temp;
};

PreparedReplacement::PreparedReplacement() = default;
PreparedReplacement::~PreparedReplacement() = default;

// replaceFile's first half: the new content in a temporary file beside the
// image, flushed, under no name yet where the system has unnamed files.
IoStatus PreparedReplacement::prepare(FileSystem* fs, const std::string& name, const uint8_t* data,
                                      uint64_t size, const FileStamp* stamp, State* r) {
  // Replace the file a symbolic link points to, not the link.
  Place& place = r->place;
  int e = place.resolve(name);
  if (e != 0) return status(IO_CANNOT_OPEN, e);

  FileAccess& access = r->access;
  IoStatus taken = takeImage(fs, place, stamp, &r->image, &access);
  if (!taken.ok()) return taken;

  TempFile& temp = r->temp;
  if ((e = temp.create(access)) != 0) return status(IO_CANNOT_OPEN, e);
  // The owner before the content, the mode after the last write, which
  // would clear set-id bits, and after the ACL, whose mask is the mode's
  // group bits.
  (void)fs->setOwner(temp.handle, access);
  e = writeFully(fs, temp.handle, data, size);
  if (e == 0) e = fs->setAccess(temp.handle, access);
  if (e == 0) e = fs->flush(temp.handle);
  if (e != 0) return status(IO_WRITE_FAILED, e);
  return status(IO_OK);
}

IoStatus prepareReplacement(FileSystem* fs, const std::string& name, const uint8_t* data,
                            uint64_t size, const FileStamp* stamp, PreparedReplacement* out) {
  fs = orReal(fs);
  out->state_.reset();
  std::unique_ptr<PreparedReplacement::State> r(new PreparedReplacement::State(fs));
  IoStatus prepared = PreparedReplacement::prepare(fs, name, data, size, stamp, r.get());
  if (prepared.ok()) out->state_ = std::move(r);
  return prepared;
}

IoStatus replaceFile(FileSystem* fs, const std::string& name, const uint8_t* data, uint64_t size,
                     FileStamp* stamp, std::string* backup, FileLock* lock) {
  fs = orReal(fs);
  if (backup) backup->clear();
  PreparedReplacement::State r(fs);
  IoStatus prepared = PreparedReplacement::prepare(fs, name, data, size, stamp, &r);
  if (!prepared.ok()) return prepared;
  return PreparedReplacement::commit(&r, stamp, backup, lock);
}

IoStatus commitReplacement(PreparedReplacement* prepared, FileStamp* stamp, std::string* backup,
                           FileLock* lock) {
  if (backup) backup->clear();
  std::unique_ptr<PreparedReplacement::State> r = std::move(prepared->state_);
  if (!r) return status(IO_WRITE_FAILED, EINVAL);
  // The file may have changed since the replacement was written: it is
  // taken as replaceFile would take it now, its write access and its
  // access rules too, which a change of mode alone leaves its stamp without.
  FileSystem* fs = r->fs;
  FileInfo now;
  FileAccess access;
  IoStatus taken = takeImage(fs, r->place, stamp, &now, &access);
  if (!taken.ok()) return taken;
  if (!sameAccess(access, r->access)) {
    (void)fs->setOwner(r->temp.handle, access);
    int e = fs->setAccess(r->temp.handle, access);
    if (e == 0) e = fs->flush(r->temp.handle);
    if (e != 0) return status(IO_WRITE_FAILED, e);
    r->access = std::move(access);
  }
  r->image = now;
  return PreparedReplacement::commit(r.get(), stamp, backup, lock);
}

// replaceFile's second half: the temporary file takes the image's place.
IoStatus PreparedReplacement::commit(State* r, FileStamp* stamp, std::string* backup,
                                     FileLock* lock) {
  FileSystem* fs = r->fs;
  Place& place = r->place;
  const Folder& dir = place.folder;
  const FileInfo& image = r->image;
  TempFile& temp = r->temp;
  const bool moveLock =
      lock && lock->held() && lock->device_ == image.device && lock->file_ == image.file;
  int e = temp.giveName();
  // The replacement is locked before it takes the image's name, so that no
  // other run finds it unlocked; its handle then keeps the lock.
  if (e == 0 && moveLock) e = fs->lock(temp.handle);
  if (e != 0) return status(IO_WRITE_FAILED, e);

  // Make a rename durable: the folder's flush, or where the folder cannot be
  // read (write and search rights only) that of its file system.
  auto flushRenames = [&] {
    return dir.readable ? fs->flushFolder(dir) : fs->flushFileSystem(temp.handle);
  };
  // The backup's name is on disk before the image changes, so that after a
  // power loss too a new image has its backup.
  Backup previous(fs, place);
  std::string backupPath = backup ? place.path + ".bak" : std::string();
  if (backup) {
    IoStatus made = previous.make(image, r->access);
    if (!made.ok()) return made;
    if ((e = flushRenames()) != 0) return status(IO_WRITE_FAILED, e);
  }
  e = fs->rename(dir, temp.name, place.leaf);
  // Where a file with an open lock cannot be replaced (Windows), the old
  // lock goes just before the rename: a run that
  // takes it meanwhile finds, once it has loaded, that its lock is not on
  // the image, and waits again. A waiting run's open for its next try may
  // hold the rename off for a moment.
  for (int attempt = 0; moveLock && (e == EACCES || e == EBUSY) && attempt < RENAME_ATTEMPTS;
       ++attempt) {
    lock->release();
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    e = fs->rename(dir, temp.name, place.leaf);
  }
  if (e != 0) {
    if (moveLock) lock->release();  // this run's end: it holds nothing now
    return status(IO_WRITE_FAILED, e);
  }
  temp.release();
  // From here on the image is the new one: what fails now (out of memory
  // in a system call's names, say) can only leave it less sure to survive
  // a power loss.
  int flushed = 0;
  try {
    if (backup) {
      previous.finish();
      backup->swap(backupPath);
    }
    flushed = flushRenames();
  } catch (const std::bad_alloc&) {
    flushed = ENOMEM;
  }

  // Taken afresh by name, as the next save will see it; else by the handle.
  FileInfo replaced;
  bool identified = false;
  try {
    identified = fs->statIn(dir, place.leaf, &replaced) == 0;
  } catch (const std::bad_alloc&) {
  }
  if (!identified) identified = fs->statOpen(temp.handle, &replaced) == 0;
  if (stamp && identified) *stamp = stampOf(replaced);
  if (moveLock) {
    lock->release();
    if (identified) {
      lock->handle_ = temp.handle;
      lock->device_ = replaced.device;
      lock->file_ = replaced.file;
      temp.handle = NO_HANDLE;
    }
  }
  return flushed == 0 ? status(IO_OK) : status(IO_NOT_DURABLE, flushed);
}
