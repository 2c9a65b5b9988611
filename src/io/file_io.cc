// All operating-system file calls of vxmend. Readers and images never call
// open, stat or rename themselves, so that the rules below hold everywhere:
// only regular files are read (a directory or a device is "cannot open", and
// opening never blocks), and an image is only ever replaced whole.
//
// Windows gets the same rules from the Win32 calls, and the rest of the tool
// the same results: files are read and written as raw bytes, never through
// the C runtime's text mode (the text readers apply their own rules), and
// opened with every sharing mode, so that a file another program holds open
// can still be read. The console streams stay as the C runtime opens them,
// in text mode: messages and listings end their lines with CR LF there, as
// every console program's do.
#include "io/file_io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Large writes go out in pieces, so that a failing write can be told from a
// short one and no single call exceeds what the system accepts.
const size_t WRITE_CHUNK = 1 << 20;

bool writeFully(const FileOps* ops, int fd, const uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done;
    if (want > WRITE_CHUNK) want = WRITE_CHUNK;
    ssize_t n = ops->write(fd, data + done, static_cast<size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

#ifdef _WIN32

namespace {

// ReadFile counts in a DWORD.
const DWORD READ_CHUNK = DWORD(1) << 30;
const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

ssize_t realWrite(int fd, const void* data, size_t size) {
  DWORD written = 0;
  if (!WriteFile(handleOf(fd), data, static_cast<DWORD>(size), &written, nullptr)) {
    DWORD error = GetLastError();
    errno = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return static_cast<ssize_t>(written);
}
int realFlush(int fd) { return FlushFileBuffers(handleOf(fd)) ? 0 : -1; }
// Replaces the target in one step, as rename(2) does; write-through returns
// only once the rename is on disk, what POSIX gets from the folder's fsync.
int realRename(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

const FileOps REAL_OPS = {realWrite, realFlush, realRename};

// CreateFile itself refuses a directory (without backup semantics); a device
// name such as CON or NUL opens, and GetFileType tells it from a file.
bool isRegular(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, info) &&
         !(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE openRegularForRead(const char* name) {
  HANDLE h = CreateFileA(name, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info;
  if (!isRegular(h, &info)) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Reads until size bytes arrived or the file ends. Returns the bytes read, or
// -1 on a read error.
int64_t readFully(HANDLE h, uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done;
    if (want > READ_CHUNK) want = READ_CHUNK;
    DWORD n = 0;
    if (!ReadFile(h, data + done, static_cast<DWORD>(want), &n, nullptr)) return -1;
    if (n == 0) break;
    done += n;
  }
  return static_cast<int64_t>(done);
}

// The path of the file h is open on, links resolved, so that the temporary
// file goes beside the real file; the name as given where the system cannot
// tell.
std::string finalPath(HANDLE h, const char* name) {
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::string path(MAX_PATH, '\0');
  DWORD n = GetFinalPathNameByHandleA(h, &path[0], static_cast<DWORD>(path.size()), flags);
  if (n >= path.size()) {
    // Too small: n is the size needed, the terminator included.
    path.assign(n, '\0');
    n = GetFinalPathNameByHandleA(h, &path[0], n, flags);
  }
  if (n == 0 || n >= path.size()) return name;
  path.resize(n);
  return path;
}

// A named temporary file beside the target, created with the attributes
// given. Windows has no unnamed files, so a run killed while writing leaves
// it behind, as mkstemp's would be.
struct TempFile {
  int fd = -1;
  std::string name;

  bool create(const std::string& target, DWORD attributes) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[48];
      snprintf(suffix, sizeof suffix, ".vxmend-%lu-%d",
               static_cast<unsigned long>(GetCurrentProcessId()), attempt);
      std::string candidate = target + suffix;
      HANDLE h = CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes,
                             nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
        return false;
      }
      name = candidate;
      fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
      if (fd < 0) {
        CloseHandle(h);
        DeleteFileA(name.c_str());
        name.clear();
        return false;
      }
      return true;
    }
    return false;
  }

  // Closes the file and removes it.
  void discard() {
    if (fd >= 0) _close(fd);
    fd = -1;
    if (!name.empty()) DeleteFileA(name.c_str());
    name.clear();
  }
};

}  // namespace

const FileOps* realFileOps() { return &REAL_OPS; }

IoResult readTextFile(const char* name, std::string* text) {
  HANDLE h = openRegularForRead(name);
  if (h == INVALID_HANDLE_VALUE) return IO_CANNOT_OPEN;
  text->clear();
  // The size is only a hint: the file is read to its end whatever it says.
  LARGE_INTEGER hint;
  if (GetFileSizeEx(h, &hint) && hint.QuadPart > 0) {
    text->reserve(static_cast<size_t>(hint.QuadPart) + 1);
  }
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return IO_CANNOT_OPEN;
    }
    if (n == 0) break;
    text->append(buf, n);
  }
  CloseHandle(h);
  return IO_OK;
}

IoResult fileSizeByName(const char* name, uint64_t* size) {
  // Opened for its attributes only, as stat(2) needs no read access; unlike
  // FindFirstFile this looks through a link and takes no wildcards. The
  // size is 64 bits wide, where the C runtime's long is 32.
  HANDLE h = CreateFileA(name, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return IO_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION info;
  bool found = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!found) return IO_NOT_FOUND;
  *size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return IO_OK;
}

IoResult readFileBytes(const char* name, uint8_t* data, uint64_t size) {
  HANDLE h = openRegularForRead(name);
  if (h == INVALID_HANDLE_VALUE) return IO_CANNOT_OPEN;
  int64_t got = readFully(h, data, size);
  CloseHandle(h);
  return got >= 0 && static_cast<uint64_t>(got) == size ? IO_OK : IO_SHORT;
}

IoResult replaceFile(const char* name, const uint8_t* data, uint64_t size, const FileOps* ops) {
  if (!ops) ops = &REAL_OPS;

  // MoveFileEx would replace even a file whose read-only attribute or ACL
  // forbids writing it, so ask for write access to the file itself first;
  // opening it so leaves it untouched.
  HANDLE check = CreateFileA(name, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (check == INVALID_HANDLE_VALUE) return IO_CANNOT_OPEN;
  BY_HANDLE_FILE_INFORMATION info;
  bool regular = isRegular(check, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  // Replace the file a symbolic link points to, not the link.
  std::string target = regular ? finalPath(check, name) : std::string();
  CloseHandle(check);
  if (!regular) return IO_CANNOT_OPEN;

  // The replacement is born with the attributes that the image keeps.
  DWORD attributes =
      info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  TempFile temp;
  if (!temp.create(target, attributes ? attributes : FILE_ATTRIBUTE_NORMAL)) return IO_CANNOT_OPEN;

  bool ok = writeFully(ops, temp.fd, data, size) && ops->flush(temp.fd) == 0;
  if (ok) {
    ok = _close(temp.fd) == 0;
    temp.fd = -1;
  }
  if (ok) ok = ops->rename(temp.name.c_str(), target.c_str()) == 0;
  if (!ok) {
    temp.discard();
    return IO_WRITE_FAILED;
  }
  return IO_OK;
}

#else  // POSIX

namespace {

ssize_t realWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int realFlush(int fd) { return ::fsync(fd); }
int realRename(const char* from, const char* to) { return ::rename(from, to); }

const FileOps REAL_OPS = {realWrite, realFlush, realRename};

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO from hanging the
// run; the fstat check turns directories and devices away.
int openRegularForRead(const char* name) {
  int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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
// the rename. Elsewhere it is a named file from mkstemp.
struct TempFile {
  int fd = -1;
  bool named = false;
  std::string name;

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

  // Closes the file and, when it failed, removes its name.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (named) ::unlink(name.c_str());
    named = false;
  }
};

}  // namespace

const FileOps* realFileOps() { return &REAL_OPS; }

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
      ::close(fd);
      return IO_CANNOT_OPEN;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return IO_OK;
}

IoResult fileSizeByName(const char* name, uint64_t* size) {
  struct stat st;
  if (stat(name, &st) != 0) return IO_NOT_FOUND;
  *size = static_cast<uint64_t>(st.st_size);
  return IO_OK;
}

IoResult readFileBytes(const char* name, uint8_t* data, uint64_t size) {
  int fd = openRegularForRead(name);
  if (fd < 0) return IO_CANNOT_OPEN;
  int64_t got = readFully(fd, data, size);
  ::close(fd);
  return got >= 0 && static_cast<uint64_t>(got) == size ? IO_OK : IO_SHORT;
}

IoResult replaceFile(const char* name, const uint8_t* data, uint64_t size, const FileOps* ops) {
  if (!ops) ops = &REAL_OPS;

  // Replace the file a symbolic link points to, not the link.
  char* resolved = realpath(name, nullptr);
  if (!resolved) return IO_CANNOT_OPEN;
  std::string target(resolved);
  free(resolved);

  // A rename would replace even a read-only file, so ask for write access to
  // the file itself first; opening without O_TRUNC leaves it untouched.
  int check = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (check < 0) return IO_CANNOT_OPEN;
  struct stat st;
  bool regular = fstat(check, &st) == 0 && S_ISREG(st.st_mode);
  ::close(check);
  if (!regular) return IO_CANNOT_OPEN;

  TempFile temp;
  if (!temp.create(target)) return IO_CANNOT_OPEN;

  // Keep the owner where we may (root rewriting a user's image), else at
  // least the group, so that a team sharing the image through its group can
  // still write it; then the mode bits, as chown may clear set-id bits.
  if (fchown(temp.fd, st.st_uid, st.st_gid) != 0) {
    (void)fchown(temp.fd, static_cast<uid_t>(-1), st.st_gid);
  }
  bool ok = fchmod(temp.fd, st.st_mode & 07777) == 0 && writeFully(ops, temp.fd, data, size) &&
            ops->flush(temp.fd) == 0 && temp.link(target);
  if (ok) {
    ok = ::close(temp.fd) == 0;
    temp.fd = -1;
  }
  if (ok) ok = ops->rename(temp.name.c_str(), target.c_str()) == 0;
  if (!ok) {
    temp.discard();
    return IO_WRITE_FAILED;
  }

  // Make the rename itself durable. The new content is already in place, so
  // a failure here is no reason to report the save as failed.
  int dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    ::close(dir);
  }
  return IO_OK;
}

#endif  // _WIN32
