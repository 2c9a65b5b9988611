// The POSIX side of the file-access layer (file_io.h): all operating-system
// file calls of vxmend. Readers and images never call open, stat or rename
// themselves, so that the rules below hold everywhere: only regular files are
// read (a directory or a device is "cannot open", and opening never blocks),
// and an image is only ever replaced whole.
#include "io/file_io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_io_write.h"

namespace {

int64_t realWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int realFlush(int fd) { return ::fsync(fd); }
int realRename(const char* from, const char* to) { return ::rename(from, to); }

const FileOps REAL_OPS = {realWrite, realFlush, realRename};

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
int64_t readFully(int fd, uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done;
    if (want > INT_MAX) want = INT_MAX;
    ssize_t n = ::read(fd, data + done, static_cast<size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A temporary file beside the target. Where the system offers unnamed files
// (O_TMPFILE) the content is written before the file has a name, so a run
// killed while writing leaves nothing behind; it gets its name just before
// the rename. Elsewhere it is a named file from mkstemp. Until release(),
// the end of its scope closes it and removes its name, so that no failed
// save leaves it behind.
struct TempFile {
  int fd = -1;
  bool named = false;
  std::string name;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (named) ::unlink(name.c_str());
  }

  bool create(const std::string& target) {
#ifdef O_TMPFILE
    fd = ::open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // The name is given through /proc; without it (a chroot, a bare
    // container) the unnamed file could never be saved, so take a named one.
    if (fd >= 0) {
      if (::access(selfPath().c_str(), F_OK) == 0) return true;
      ::close(fd);
      fd = -1;
    }
#endif
    std::string pattern = target + ".vxmend-XXXXXX";
    fd = mkstemp(&pattern[0]);
    if (fd < 0) return false;
    named = true;
    name = pattern;
    return true;
  }

  // The file's entry under /proc, through which an unnamed file is linked.
  std::string selfPath() const { return "/proc/self/fd/" + std::to_string(fd); }

  // Gives an unnamed file a name beside the target.
  bool link(const std::string& target) {
    if (named) return true;
    std::string self = selfPath();
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[48];
      snprintf(suffix, sizeof suffix, ".vxmend-%ld-%d", static_cast<long>(getpid()), attempt);
      std::string candidate = target + suffix;
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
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

}  // namespace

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
  int64_t got = readFully(fd, data, size);
  int error = got < 0 ? errno : 0;  // else the file ended early
  ::close(fd);
  return got >= 0 && static_cast<uint64_t>(got) == size ? IO_OK : failed(IO_SHORT, error);
}

IoResult replaceFile(const char* name, const uint8_t* data, uint64_t size, const FileOps* ops) {
  if (!ops) ops = &REAL_OPS;

  // Replace the file a symbolic link points to, not the link.
  char* resolved = realpath(name, nullptr);
  if (!resolved) return failed(IO_CANNOT_OPEN, errno);
  std::string target(resolved);
  free(resolved);

  // A rename would replace even a read-only file, so ask for write access to
  // the file itself first; opening without O_TRUNC leaves it untouched.
  int check = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (check < 0) return failed(IO_CANNOT_OPEN, errno);
  struct stat st;
  int kind = fstat(check, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : notRegular(st);
  ::close(check);
  if (kind != 0) return failed(IO_CANNOT_OPEN, kind);

  TempFile temp;
  if (!temp.create(target)) return failed(IO_CANNOT_OPEN, errno);

  // Keep the owner where we may (root rewriting a user's image), else at
  // least the group, so that a team sharing the image through its group can
  // still write it; then the mode bits, as chown may clear set-id bits.
  if (fchown(temp.fd, st.st_uid, st.st_gid) != 0) {
    (void)fchown(temp.fd, static_cast<uid_t>(-1), st.st_gid);
  }
  bool written = fchmod(temp.fd, st.st_mode & 07777) == 0 && writeFully(ops, temp.fd, data, size) &&
                 ops->flush(temp.fd) == 0 && temp.link(target);
  if (!written || !temp.close()) return failed(IO_WRITE_FAILED, errno);
  if (ops->rename(temp.name.c_str(), target.c_str()) != 0) return failed(IO_WRITE_FAILED, errno);
  temp.release();

  // Make the rename itself durable. The new content is already in place, so
  // a failure here is no reason to report the save as failed.
  int dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    ::close(dir);
  }
  return IO_OK;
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
