// The Windows side of the file-access layer (file_io.h), with the rules and
// results of the POSIX side (file_io_posix.cc) from the Win32 calls: only
// regular files are read, and an image is only ever replaced whole. Files are
// read and written as raw bytes, never through the C runtime's text mode (the
// text readers apply their own rules), and opened with every sharing mode, so
// that a file another program holds open can still be read. The console
// streams stay as the C runtime opens them, in text mode: messages and
// listings end their lines with CR LF there, as every console program's do.
#include "io/file_io.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "io/file_io_write.h"

namespace {

// ReadFile counts in a DWORD.
const DWORD READ_CHUNK = DWORD(1) << 30;
const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

int64_t realWrite(int fd, const void* data, size_t size) {
  DWORD written = 0;
  if (!WriteFile(handleOf(fd), data, static_cast<DWORD>(size), &written, nullptr)) {
    DWORD error = GetLastError();
    errno = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return static_cast<int64_t>(written);
}
int realFlush(int fd) { return FlushFileBuffers(handleOf(fd)) ? 0 : -1; }
// Replaces the target in one step, as rename(2) does; write-through returns
// only once the rename is on disk, what POSIX gets from the folder's fsync.
int realRename(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

const FileOps REAL_OPS = {realWrite, realFlush, realRename};

// The reason of the last failure, as an errno value, kept only on the way
// out of a failed call.
int lastError = 0;

int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME: return EINVAL;
    default: return EIO;
  }
}

// CreateFile refuses a folder as "access denied": its attributes tell.
int openErrorOf(const char* name) {
  DWORD error = GetLastError();
  DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return EISDIR;
  }
  return errnoOf(error);
}

IoResult failed(IoResult result, int error) {
  lastError = error;
  return result;
}

// CreateFile itself refuses a directory (without backup semantics); a device
// name such as CON or NUL opens, and GetFileType tells it from a file.
bool isRegular(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, info) &&
         !(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE openRegularForRead(const char* name) {
  HANDLE h = CreateFileA(name, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    lastError = openErrorOf(name);
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!isRegular(h, &info)) {
    lastError = IO_NOT_REGULAR;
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
// it behind, as mkstemp's would be. Until release(), the end of its scope
// closes it and removes it, so that no failed save leaves it behind.
struct TempFile {
  int fd = -1;
  std::string name;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) _close(fd);
    if (!name.empty()) DeleteFileA(name.c_str());
  }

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
        CloseHandle(h);  // the file goes when this TempFile does
        return false;
      }
      return true;
    }
    return false;
  }

  // Closes the file; it stays until release() or the end of the scope.
  bool close() {
    int open = fd;
    fd = -1;
    return _close(open) == 0;
  }

  // Once renamed over the target the name is the image's: nothing to remove.
  void release() { name.clear(); }
};

}  // namespace

const FileOps* realFileOps() { return &REAL_OPS; }

int lastIoError() { return lastError; }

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
      int error = errnoOf(GetLastError());
      CloseHandle(h);
      return failed(IO_CANNOT_OPEN, error);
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
  if (h == INVALID_HANDLE_VALUE) return failed(IO_NOT_FOUND, errnoOf(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  bool found = GetFileInformationByHandle(h, &info) != 0;
  int error = found ? 0 : errnoOf(GetLastError());
  CloseHandle(h);
  if (!found) return failed(IO_NOT_FOUND, error);
  *size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return IO_OK;
}

IoResult readFileBytes(const char* name, uint8_t* data, uint64_t size) {
  HANDLE h = openRegularForRead(name);
  if (h == INVALID_HANDLE_VALUE) return IO_CANNOT_OPEN;
  int64_t got = readFully(h, data, size);
  int error = got < 0 ? errnoOf(GetLastError()) : 0;  // else the file ended early
  CloseHandle(h);
  return got >= 0 && static_cast<uint64_t>(got) == size ? IO_OK : failed(IO_SHORT, error);
}

IoResult replaceFile(const char* name, const uint8_t* data, uint64_t size, const FileOps* ops) {
  if (!ops) ops = &REAL_OPS;

  // MoveFileEx would replace even a file whose read-only attribute or ACL
  // forbids writing it, so ask for write access to the file itself first;
  // opening it so leaves it untouched.
  HANDLE check = CreateFileA(name, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (check == INVALID_HANDLE_VALUE) return failed(IO_CANNOT_OPEN, openErrorOf(name));
  BY_HANDLE_FILE_INFORMATION info;
  bool file = isRegular(check, &info);
  bool regular = file && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  // Replace the file a symbolic link points to, not the link.
  std::string target = regular ? finalPath(check, name) : std::string();
  CloseHandle(check);
  if (!regular) return failed(IO_CANNOT_OPEN, file ? EACCES : IO_NOT_REGULAR);

  // The replacement is born with the attributes that the image keeps.
  DWORD attributes =
      info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  TempFile temp;
  if (!temp.create(target, attributes ? attributes : FILE_ATTRIBUTE_NORMAL)) {
    return failed(IO_CANNOT_OPEN, errnoOf(GetLastError()));
  }

  // realWrite leaves its reason in errno; the other calls in GetLastError.
  errno = 0;
  bool written = writeFully(ops, temp.fd, data, size) && ops->flush(temp.fd) == 0;
  if (!written || !temp.close()) {
    return failed(IO_WRITE_FAILED, errno ? errno : errnoOf(GetLastError()));
  }
  if (ops->rename(temp.name.c_str(), target.c_str()) != 0) {
    return failed(IO_WRITE_FAILED, errnoOf(GetLastError()));
  }
  temp.release();
  return IO_OK;
}

// Large pages need a privilege that users do not have: nothing to ask for.
void adviseWholeBuffer(void*, uint64_t) {}
