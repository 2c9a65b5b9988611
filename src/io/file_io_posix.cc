// The POSIX side of the file-access layer (file_io.h): all operating-system
// file calls of vxmend. Readers and images never call open, stat or rename
// themselves, so that the rules below hold everywhere: only regular files are
// read (a directory or a device is "cannot open", and opening never blocks),
// and an image is only ever replaced whole. A save works relative to the
// image's folder (a descriptor and the *at() calls), so that no path is ever
// built: a deep or deleted working folder and a long name do not matter.
#include "io/file_io.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include "io/file_io_write.h"
#include "io/temp_name.h"

#ifndef O_PATH
#define O_PATH O_RDONLY  // a folder opened only to work in it
#endif

namespace {

int64_t realWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int realFlush(int fd) { return ::fsync(fd); }
int realRename(int dirFd, const char* from, const char* to) {
  return ::renameat(dirFd, from, dirFd, to);
}
int realFlushFolder(int dirFd) { return ::fsync(dirFd); }
int realFlushFileSystem(int fd) {
#ifdef __linux__
  return ::syncfs(fd);
#else
  (void)fd;
  ::sync();
  return 0;
#endif
}
int64_t realRead(int fd, void* data, size_t size) { return ::read(fd, data, size); }
int realLink(int dirFd, const char* from, const char* to) {
  return ::linkat(dirFd, from, dirFd, to, 0);
}

const FileOps REAL_OPS = {realWrite,           realFlush, realRename, realFlushFolder,
                          realFlushFileSystem, realRead,  realLink};

FileOps completed(const FileOps* ops) { return completedOps(ops, REAL_OPS); }

// The reason of the last failure, kept only on the way out of a failed call.
int lastError = 0;

IoResult failed(IoResult result, int error) {
  lastError = error;
  return result;
}

int notRegular(const struct stat& st) { return S_ISDIR(st.st_mode) ? EISDIR : IO_NOT_REGULAR; }

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO from hanging the
// run; the fstat check turns directories and devices away.
int openRegularForRead(const char* name) {
  int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    lastError = errno;
    return -1;
  }
  struct stat st;
  int kind = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : notRegular(st);
  if (kind != 0) {
    lastError = kind;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until size bytes arrived or the file ends. Returns the bytes read, or
// -1 on a read error.
int64_t readFully(const FileOps& ops, int fd, uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done;
    if (want > INT_MAX) want = INT_MAX;
    int64_t n = ops.read(fd, data + done, static_cast<size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

FileStamp stampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.known = true;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.file = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modifiedSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.modifiedNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return stamp;
}

bool sameState(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.file == b.file && a.size == b.size &&
         a.modifiedSec == b.modifiedSec && a.modifiedNsec == b.modifiedNsec;
}

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int take() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Where an image really lives: its folder, opened, and its name there, with
// every symbolic link on the way followed. The folder is opened for reading
// where it may be, which its flush and the listing of stale files need.
struct Place {
  Fd dir;
  bool readable = false;
  std::string leaf;
  std::string path;  // the file's path as reached from the working folder
};

bool locate(const char* name, Place* place) {
  Fd dir;
  int at = AT_FDCWD;
  std::string path = name;
  std::string reached = name;
  for (int hops = 0; hops < 40; ++hops) {
    size_t slash = path.rfind('/');
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash != std::string::npos) {
      std::string folder = slash == 0 ? "/" : path.substr(0, slash);
      int next = ::openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) return false;
      dir.reset(next);
      at = next;
    }
    if (leaf.empty()) return false;
    struct stat st;
    if (fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      int readable = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      place->readable = readable >= 0;
      if (readable < 0) readable = ::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (readable < 0) return false;
      place->dir.reset(readable);
      place->leaf = leaf;
      place->path = reached;
      return true;
    }
    // A link's target is relative to the folder the link is in.
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = readlinkat(at, leaf.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
    path.assign(target.data(), static_cast<size_t>(n));
    size_t cut = reached.rfind('/');
    reached = path[0] == '/' || cut == std::string::npos ? path : reached.substr(0, cut + 1) + path;
  }
  return false;  // a loop of links
}

// Removes the temporary files that killed saves of the image left in its
// folder. Only under the image's lock, so that none is another run's.
void removeStaleTemps(int dir, const std::string& leaf) {
  int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = fdopendir(listed);
  if (!d) {
    ::close(listed);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(d)) {
    if (isTempNameOf(e->d_name, leaf)) stale.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : stale) (void)unlinkat(dir, name.c_str(), 0);
}

// A temporary file beside the target, in its folder. Where the system offers
// unnamed files (O_TMPFILE) the content is written before the file has a
// name, so a run killed while writing leaves nothing behind; it gets its name
// just before the rename. Elsewhere it is named from the start. Until
// release(), the end of its scope closes it and removes its name, so that no
// failed save leaves it behind.
struct TempFile {
  int fd = -1;
  int dir = -1;
  bool named = false;
  std::string name;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (named) ::unlinkat(dir, name.c_str(), 0);
  }

  bool create(int folder, const std::string& leaf) {
    dir = folder;
#ifdef O_TMPFILE
    fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // The name is given through /proc; without it (a chroot, a bare
    // container) the unnamed file could never be saved, so take a named one.
    if (fd >= 0) {
      if (::access(selfPath().c_str(), F_OK) == 0) return true;
      ::close(fd);
      fd = -1;
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = makeTempName(leaf);
      fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        named = true;
        name = candidate;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // The file's entry under /proc, through which an unnamed file is linked.
  std::string selfPath() const { return "/proc/self/fd/" + std::to_string(fd); }

  // Gives an unnamed file a name beside the target.
  bool link(const std::string& leaf) {
    if (named) return true;
    std::string self = selfPath();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = makeTempName(leaf);
      if (linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named = true;
        name = candidate;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // Closes the file; its name stays until release() or the end of the scope.
  bool close() {
    int open = fd;
    fd = -1;
    return ::close(open) == 0;
  }

  // Once renamed over the target the name is the image's: nothing to remove.
  void release() { named = false; }
};

// The extended attribute that holds a file's POSIX ACL; the kernel keeps
// the group bits of the mode as the ACL's mask.
const char* const ACL_ATTRIBUTE = "system.posix_acl_access";

// Reads the ACL of fd into *acl; false when it has none or the file system
// keeps none.
bool readAcl(int fd, std::vector<char>* acl) {
#ifdef __linux__
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = fgetxattr(fd, ACL_ATTRIBUTE, nullptr, 0);
    if (n <= 0) return false;
    acl->resize(static_cast<size_t>(n));
    n = fgetxattr(fd, ACL_ATTRIBUTE, acl->data(), acl->size());
    if (n >= 0) {
      acl->resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;  // grew in between: ask again
  }
#else
  (void)fd;
  (void)acl;
#endif
  return false;
}

// Gives the temporary file the image's ACL, or none where the image had
// none (a folder's default ACL would otherwise open the replacement to
// users the image was closed to).
bool copyAcl(int fd, bool hasAcl, const std::vector<char>& acl) {
#ifdef __linux__
  if (hasAcl) return fsetxattr(fd, ACL_ATTRIBUTE, acl.data(), acl.size(), 0) == 0;
  if (fremovexattr(fd, ACL_ATTRIBUTE) == 0) return true;
  return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
#else
  (void)fd;
  (void)acl;
  return !hasAcl;
#endif
}

// The refusals of linkat by a file system without hard links (FAT, some
// network shares, or a link count at its limit): the backup is then a copy.
bool noHardLinks(int error) {
  return error == EPERM || error == EXDEV || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EMLINK || error == ENOSYS;
}

// Gives the file from a second, temporary name beside the image. On false
// errno tells why.
bool linkAsTemp(const FileOps& use, int dir, const std::string& from, const std::string& leaf,
                std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = makeTempName(leaf);
    if (use.link(dir, from.c_str(), candidate.c_str()) == 0) {
      *name = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Copies the image, as it is now, to a temporary file beside it with its
// owner, group, ACL and mode, flushed and named: the backup where the file
// system has no hard links. The file copied must be the one checked (st).
IoResult copyImage(FileOps* use, int dir, const std::string& leaf, const struct stat& st,
                   bool hasAcl, const std::vector<char>& acl, TempFile* copy) {
  Fd from(::openat(dir, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat now;
  if (from.fd < 0 || fstat(from.fd, &now) != 0) return IO_WRITE_FAILED;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return IO_CHANGED;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[WRITE_CHUNK]);
  if (!buffer || !copy->create(dir, leaf)) return IO_WRITE_FAILED;
  if (fchown(copy->fd, st.st_uid, st.st_gid) != 0) {
    (void)fchown(copy->fd, static_cast<uid_t>(-1), st.st_gid);
  }
  uint64_t copied = 0;
  for (;;) {
    int64_t n = readFully(*use, from.fd, buffer.get(), WRITE_CHUNK);
    if (n < 0) return IO_WRITE_FAILED;
    if (n == 0) break;
    if (!writeFully(use, copy->fd, buffer.get(), static_cast<uint64_t>(n))) return IO_WRITE_FAILED;
    copied += static_cast<uint64_t>(n);
  }
  if (copied != static_cast<uint64_t>(st.st_size)) return IO_CHANGED;
  bool done = copyAcl(copy->fd, hasAcl, acl) && fchmod(copy->fd, st.st_mode & 07777) == 0 &&
              use->flush(copy->fd) == 0 && copy->link(leaf) && copy->close();
  return done ? IO_OK : IO_WRITE_FAILED;
}

// The image's old content under the name IMAGE.bak, given before the new
// content takes the image's name. Until finish(), the end of its scope undoes
// it: the older backup, held under a temporary name meanwhile, gets the
// .bak name back, and no temporary name is left. The undo makes the
// system's own calls, not the seam's.
struct Backup {
  int dir = -1;
  std::string bak;
  std::string fresh;        // the new backup's temporary name, until its rename
  std::string older;        // the older backup's temporary name
  bool olderMoved = false;  // it was renamed away: the .bak name is free
  bool placed = false;      // the new backup holds the .bak name

  Backup() = default;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup() {
    if (!fresh.empty()) (void)unlinkat(dir, fresh.c_str(), 0);
    if (!older.empty() && (placed || olderMoved)) {
      (void)renameat(dir, older.c_str(), dir, bak.c_str());
    } else if (!older.empty()) {
      (void)unlinkat(dir, older.c_str(), 0);
    } else if (placed) {
      (void)unlinkat(dir, bak.c_str(), 0);
    }
  }

  IoResult make(FileOps* use, int folder, const std::string& leaf, const struct stat& st,
                bool hasAcl, const std::vector<char>& acl) {
    dir = folder;
    bak = leaf + ".bak";
    // The old file itself becomes the backup: no copy, whatever its size.
    if (linkAsTemp(*use, dir, leaf, leaf, &fresh)) {
      struct stat linked;
      if (fstatat(dir, fresh.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0) return IO_WRITE_FAILED;
      if (linked.st_dev != st.st_dev || linked.st_ino != st.st_ino) return IO_CHANGED;
    } else {
      if (!noHardLinks(errno)) return IO_WRITE_FAILED;
      TempFile copy;
      IoResult copied = copyImage(use, dir, leaf, st, hasAcl, acl, &copy);
      if (copied != IO_OK) return copied;
      fresh = copy.name;
      copy.release();
    }
    // An older backup is held under a second name until the image is
    // replaced, to be put back if it is not.
    struct stat old;
    if (fstatat(dir, bak.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(old.st_mode)) return IO_WRITE_FAILED;
      if (!linkAsTemp(*use, dir, bak, leaf, &older)) {
        if (!noHardLinks(errno)) return IO_WRITE_FAILED;
        std::string aside = makeTempName(leaf);
        if (fstatat(dir, aside.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 ||
            use->rename(dir, bak.c_str(), aside.c_str()) != 0) {
          return IO_WRITE_FAILED;
        }
        older = aside;
        olderMoved = true;
      }
    } else if (errno != ENOENT) {
      return IO_WRITE_FAILED;
    }
    if (use->rename(dir, fresh.c_str(), bak.c_str()) != 0) return IO_WRITE_FAILED;
    // A run killed between its two renames left the .bak a second name of
    // the image; a rename between two names of one file leaves both.
    (void)unlinkat(dir, fresh.c_str(), 0);
    fresh.clear();
    placed = true;
    return IO_OK;
  }

  // The image is replaced: the older backup goes.
  void finish() {
    if (!older.empty()) (void)unlinkat(dir, older.c_str(), 0);
    older.clear();
    placed = false;
  }
};

}  // namespace

// The locks this process holds, so that a save finds the lock of its image.
// The tool has one thread.
struct FileLockList {
  static FileLock* head;

  static FileLock* find(const struct stat& st) {
    for (FileLock* l = head; l; l = l->next_) {
      if (l->device_ == static_cast<uint64_t>(st.st_dev) &&
          l->file_ == static_cast<uint64_t>(st.st_ino)) {
        return l;
      }
    }
    return nullptr;
  }
  static void add(FileLock* lock, int fd, const struct stat& st) {
    lock->handle_ = fd;
    lock->device_ = static_cast<uint64_t>(st.st_dev);
    lock->file_ = static_cast<uint64_t>(st.st_ino);
    lock->next_ = head;
    head = lock;
  }
  static void remove(FileLock* lock) {
    for (FileLock** l = &head; *l; l = &(*l)->next_) {
      if (*l == lock) {
        *l = lock->next_;
        break;
      }
    }
    ::close(static_cast<int>(lock->handle_));
    lock->handle_ = -1;
    lock->next_ = nullptr;
  }
  // The lock now holds the replacement, locked before it got the name; the
  // old file's lock goes with its descriptor.
  static void moveTo(FileLock* lock, int fd, const struct stat& st) {
    ::close(static_cast<int>(lock->handle_));
    lock->handle_ = fd;
    lock->device_ = static_cast<uint64_t>(st.st_dev);
    lock->file_ = static_cast<uint64_t>(st.st_ino);
  }
};
FileLock* FileLockList::head = nullptr;

IoResult FileLock::acquire(const char* name, int waitMs) {
  release();
  // flock, not fcntl: a POSIX lock would go with the first close of any
  // descriptor of the file, as every load of the image makes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    Fd fd(::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) return errno == ENOENT ? IO_NOT_FOUND : IO_CANNOT_OPEN;
    struct stat locked;
    if (fstat(fd.fd, &locked) != 0 || !S_ISREG(locked.st_mode)) return IO_CANNOT_OPEN;
    while (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return IO_CANNOT_OPEN;
      if (std::chrono::steady_clock::now() >= deadline) return IO_LOCKED;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // While this run waited, the other one may have saved: the name is then
    // the replacement's, and the file locked here is no longer the image.
    struct stat named;
    if (stat(name, &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
      FileLockList::add(this, fd.take(), locked);
      return IO_OK;
    }
  }
}

void FileLock::release() {
  if (held()) FileLockList::remove(this);
}

const FileOps* realFileOps() { return &REAL_OPS; }

int lastIoError() { return lastError; }

IoResult readTextFile(const char* name, std::string* text) {
  int fd = openRegularForRead(name);
  if (fd < 0) return IO_CANNOT_OPEN;
  text->clear();
  // The size is only a hint: the file is read to its end whatever it says.
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) text->reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return failed(IO_CANNOT_OPEN, error);
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return IO_OK;
}

IoResult fileSizeByName(const char* name, uint64_t* size) {
  struct stat st;
  if (stat(name, &st) != 0) return failed(IO_NOT_FOUND, errno);
  *size = static_cast<uint64_t>(st.st_size);
  return IO_OK;
}

IoResult readFileBytes(const char* name, uint8_t* data, uint64_t size) {
  int fd = openRegularForRead(name);
  if (fd < 0) return IO_CANNOT_OPEN;
  int64_t got = readFully(REAL_OPS, fd, data, size);
  int error = got < 0 ? errno : 0;  // else the file ended early
  ::close(fd);
  return got >= 0 && static_cast<uint64_t>(got) == size ? IO_OK : failed(IO_SHORT, error);
}

IoResult readFileToEnd(const char* name, std::unique_ptr<uint8_t[]>* data, uint64_t* size,
                       FileStamp* stamp, const FileOps* ops) {
  FileOps use = completed(ops);
  Fd fd(openRegularForRead(name));
  struct stat before;
  if (fd.fd < 0 || fstat(fd.fd, &before) != 0) return IO_CANNOT_OPEN;
  uint64_t done = 0;
  IoResult read = readToEnd([&](uint8_t* p, uint64_t n) { return readFully(use, fd.fd, p, n); },
                            data, *size, &done);
  if (read != IO_OK) return read;
  struct stat after;
  if (fstat(fd.fd, &after) != 0) return IO_CANNOT_OPEN;
  *stamp = stampOf(before);
  // Written while read: the content may be neither the old nor the new.
  stamp->changed =
      done != static_cast<uint64_t>(before.st_size) || !sameState(*stamp, stampOf(after));
  *size = done;
  return IO_OK;
}

IoResult replaceFile(const char* name, const uint8_t* data, uint64_t size, const FileOps* ops,
                     FileStamp* stamp, std::string* backup) {
  FileOps use = completed(ops);
  if (backup) backup->clear();

  // Replace the file a symbolic link points to, not the link.
  Place place;
  if (!locate(name, &place)) return failed(IO_CANNOT_OPEN, errno);
  const int dir = place.dir.fd;

  // A rename would replace even a read-only file, so ask for write access to
  // the file itself first; opening without O_TRUNC leaves it untouched. Root
  // opens any file, so a file without a single write bit is refused too.
  Fd check(::openat(dir, place.leaf.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (check.fd < 0) return failed(IO_CANNOT_OPEN, errno);
  struct stat st;
  int kind = fstat(check.fd, &st) != 0  ? errno
             : !S_ISREG(st.st_mode)     ? notRegular(st)
             : (st.st_mode & 0222) == 0 ? EACCES
                                        : 0;
  if (kind != 0) return failed(IO_CANNOT_OPEN, kind);
  if (stamp && stamp->known && (stamp->changed || !sameState(*stamp, stampOf(st)))) {
    return failed(IO_CHANGED, IO_CHANGED_SINCE_READ);
  }
  std::vector<char> acl;
  bool hasAcl = readAcl(check.fd, &acl);
  check.reset();

  FileLock* lock = FileLockList::find(st);
  if (lock && place.readable) removeStaleTemps(dir, place.leaf);

  TempFile temp;
  if (!temp.create(dir, place.leaf)) return failed(IO_CANNOT_OPEN, errno);

  // Keep the owner where we may (root rewriting a user's image), else at
  // least the group, so that a team sharing the image through its group can
  // still write it. The mode comes after the last write, which would clear
  // set-id bits, and after the ACL, whose mask is the mode's group bits.
  if (fchown(temp.fd, st.st_uid, st.st_gid) != 0) {
    (void)fchown(temp.fd, static_cast<uid_t>(-1), st.st_gid);
  }
  bool written = writeFully(&use, temp.fd, data, size) && copyAcl(temp.fd, hasAcl, acl) &&
                 fchmod(temp.fd, st.st_mode & 07777) == 0 && use.flush(temp.fd) == 0 &&
                 temp.link(place.leaf);
  // The replacement is locked before it takes the image's name, so that no
  // other run finds it unlocked; this descriptor keeps it so.
  if (written && lock && flock(temp.fd, LOCK_EX | LOCK_NB) != 0) written = false;
  Fd keep(written ? fcntl(temp.fd, F_DUPFD_CLOEXEC, 0) : -1);
  if (!written || keep.fd < 0 || !temp.close()) return failed(IO_WRITE_FAILED, errno);

  // Make a rename durable: the folder's flush, or where the folder cannot be
  // read (write and search rights only) that of its file system.
  auto flushRenames = [&] {
    return place.readable ? use.flushFolder(dir) : use.flushFileSystem(keep.fd);
  };
  // The backup's name is on disk before the image's changes, so that after a
  // power loss too a new image has its backup.
  Backup previous;
  if (backup) {
    IoResult made = previous.make(&use, dir, place.leaf, st, hasAcl, acl);
    if (made != IO_OK) return made;
    if (flushRenames() != 0) return failed(IO_WRITE_FAILED, errno);
  }
  if (use.rename(dir, temp.name.c_str(), place.leaf.c_str()) != 0) {
    return failed(IO_WRITE_FAILED, errno);
  }
  temp.release();
  if (backup) {
    previous.finish();
    *backup = place.path + ".bak";
  }

  int flushed = flushRenames();

  struct stat replaced;
  bool identified = fstat(keep.fd, &replaced) == 0;
  if (stamp && identified) *stamp = stampOf(replaced);
  if (lock && identified) FileLockList::moveTo(lock, keep.take(), replaced);
  return flushed == 0 ? IO_OK : failed(IO_NOT_DURABLE, errno);
}

void adviseWholeBuffer(void* data, uint64_t size) {
#ifdef MADV_HUGEPAGE
  // madvise wants whole pages: the buffer's first and last part pages are left out.
  const uintptr_t page = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void guardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself.
    int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}
