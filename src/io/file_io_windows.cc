// The Windows side of the file-access layer (file_io.h), with the rules and
// results of the POSIX side (file_io_posix.cc) from the Win32 calls: only
// regular files are read, and an image is only ever replaced whole. Files are
// read and written as raw bytes, never through the C runtime's text mode (the
// text readers apply their own rules), and opened with every sharing mode, so
// that a file another program holds open can still be read. The console
// streams stay as the C runtime opens them, in text mode: messages and
// listings end their lines with CR LF there, as every console program's do.
// Names come in UTF-8, as the run derives them, and go to the wide calls in
// UTF-16, so that any name a user can type opens, whatever the ANSI code page.
#include "io/file_io.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "io/file_io_write.h"
#include "io/temp_name.h"
#include "io/utf16.h"

namespace {

// ReadFile counts in a DWORD.
const DWORD READ_CHUNK = DWORD(1) << 30;
const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A name as the wide calls take it. A name that is no UTF-8 (a 20-byte cut
// through a character ends one so) names no file here, where Linux would
// look up its bytes: it fails as a name with characters no file name holds.
bool wideName(const std::string& name, std::wstring* wide) {
  std::u16string units;
  if (!utf8ToUtf16(name, &units)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  wide->assign(units.begin(), units.end());
  return true;
}

// A name the system gives back, in UTF-8; false for one that holds an
// unpaired surrogate, which no name of ours does.
bool utf8Name(const wchar_t* wide, size_t size, std::string* name) {
  return utf16ToUtf8(std::u16string(wide, wide + size), '?', name) == 0;
}

// Every file is opened shared, as the top comment says.
HANDLE openFile(const std::string& name, DWORD access, DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (!wideName(name, &wide)) return INVALID_HANDLE_VALUE;
  return CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, disposition, flags, nullptr);
}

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
int realRename(int, const char* from, const char* to) {
  std::wstring wideFrom, wideTo;
  if (!wideName(from, &wideFrom) || !wideName(to, &wideTo)) return -1;
  return MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : -1;
}
// The write-through rename is on disk when it returns.
int realFlushFolder(int) { return 0; }
int realFlushFileSystem(int) { return 0; }
int64_t realRead(int fd, void* data, size_t size) {
  DWORD n = 0;
  if (!ReadFile(handleOf(fd), data, static_cast<DWORD>(size), &n, nullptr)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int64_t>(n);
}

// The refusals of a file system without hard links (FAT) come back as
// ENOTSUP, for the backup to be a copy then.
int realLink(int, const char* from, const char* to) {
  if (CreateHardLinkA(to, from, nullptr)) return 0;
  switch (GetLastError()) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: errno = EEXIST; break;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_TOO_MANY_LINKS: errno = ENOTSUP; break;
    default: errno = EIO; break;
  }
  return -1;
}

const FileOps REAL_OPS = {realWrite,           realFlush, realRename, realFlushFolder,
                          realFlushFileSystem, realRead,  realLink};

FileOps completed(const FileOps* ops) { return completedOps(ops, REAL_OPS); }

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
  std::wstring wide;
  DWORD attributes =
      wideName(name, &wide) ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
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
  HANDLE h = openFile(name, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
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

// A regular file open for reads through the seam: a C runtime descriptor
// over its handle, closed with the handle at the end of its scope.
struct SeamReader {
  HANDLE handle = INVALID_HANDLE_VALUE;
  int fd = -1;
  BY_HANDLE_FILE_INFORMATION info = {};

  SeamReader() = default;
  SeamReader(const SeamReader&) = delete;
  SeamReader& operator=(const SeamReader&) = delete;
  ~SeamReader() {
    if (fd >= 0) {
      _close(fd);
    } else if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
  }

  bool open(const char* name) {
    handle = openRegularForRead(name);
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    return fd >= 0;
  }
};

// Reads through the seam until size bytes arrived or the file ends. Returns
// the bytes read, or -1 on a read error.
int64_t readFully(const FileOps& ops, int fd, uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done;
    if (want > READ_CHUNK) want = READ_CHUNK;
    int64_t n = ops.read(fd, data + done, static_cast<size_t>(want));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

FileStamp stampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.known = true;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.file = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  stamp.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  uint64_t ticks = static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                   info.ftLastWriteTime.dwLowDateTime;
  stamp.modifiedSec = static_cast<int64_t>(ticks / 10000000);
  stamp.modifiedNsec = static_cast<int64_t>(ticks % 10000000) * 100;
  return stamp;
}

bool sameState(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.file == b.file && a.size == b.size &&
         a.modifiedSec == b.modifiedSec && a.modifiedNsec == b.modifiedNsec;
}

// The lock is one byte far past any image's end: Windows locks bind reads
// and writes of the range they cover, and this one must not keep the run's
// own loads from reading the image.
bool lockHandle(HANDLE h) {
  OVERLAPPED at = {};
  at.OffsetHigh = 0x7FFFFFFF;
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// Removes the temporary files that killed saves of the image left in its
// folder. Only under the image's lock, so that none is another run's.
void removeStaleTemps(const std::string& folder, const std::string& leaf) {
  std::wstring pattern, inFolder;
  if (!wideName(folder + "\\" + TEMP_PREFIX + "*", &pattern) ||
      !wideName(folder + "\\", &inFolder)) {
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> stale;
  do {
    std::string name;
    if (utf8Name(found.cFileName, wcslen(found.cFileName), &name) &&
        isTempNameOf(name.c_str(), leaf)) {
      stale.push_back(found.cFileName);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const std::wstring& name : stale) DeleteFileW((inFolder + name).c_str());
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
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, &path[0], static_cast<DWORD>(path.size()), flags);
  if (n >= path.size()) {
    // Too small: n is the size needed, the terminator included.
    path.assign(n, L'\0');
    n = GetFinalPathNameByHandleW(h, &path[0], n, flags);
  }
  std::string utf8;
  if (n == 0 || n >= path.size() || !utf8Name(path.c_str(), n, &utf8)) return name;
  return utf8;
}

// The backup's name as the user knows it: beside the name they gave, or,
// where that name is a link, beside the file it points to, without the
// "\\?\" the system puts before the whole path.
std::string backupNameFor(const char* name, const std::string& target) {
  std::wstring wide;
  DWORD attributes =
      wideName(name, &wide) ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::string(name) + ".bak";
  }
  const std::string longPrefix = "\\\\?\\";
  return (target.compare(0, longPrefix.size(), longPrefix) == 0 ? target.substr(longPrefix.size())
                                                                : target) +
         ".bak";
}

// A named temporary file beside the target, created with the attributes
// given. Windows has no unnamed files, so a run killed while writing leaves
// it behind, for the next save under the image's lock to remove. It is
// written through fd, a descriptor over a second handle; the first, which
// lets the file be renamed while open, is the one a lock moves to. Until
// release(), the end of its scope closes it and removes it, so that no
// failed save leaves it behind.
struct TempFile {
  int fd = -1;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string name;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) _close(fd);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    std::wstring wide;
    if (!name.empty() && wideName(name, &wide)) DeleteFileW(wide.c_str());
  }

  bool create(const std::string& folder, const std::string& leaf, DWORD attributes) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = folder + "\\" + makeTempName(leaf);
      // Shared as the image is, since a lock keeps this handle open on the
      // image once it has replaced it.
      HANDLE h = openFile(candidate, GENERIC_WRITE, CREATE_NEW, attributes);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
        return false;
      }
      name = candidate;
      handle = h;
      HANDLE writer;
      if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &writer, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return false;
      }
      fd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_WRONLY | _O_BINARY);
      if (fd < 0) {
        CloseHandle(writer);
        return false;
      }
      return true;
    }
    return false;
  }

  // Closes the descriptor; the file stays until release() or the end of the
  // scope.
  bool close() {
    int open = fd;
    fd = -1;
    return _close(open) == 0;
  }

  // Once renamed over the target the name is the image's: nothing to remove.
  HANDLE release() {
    name.clear();
    HANDLE h = handle;
    handle = INVALID_HANDLE_VALUE;
    return h;
  }
};

bool noHardLinks(int error) {
  return error == ENOTSUP || error == EPERM || error == EXDEV || error == EMLINK;
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Gives the file from a second, temporary name in folder. On false errno
// tells why.
bool linkAsTemp(const FileOps& use, const std::string& from, const std::string& folder,
                const std::string& leaf, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = folder + "\\" + makeTempName(leaf);
    if (use.link(-1, from.c_str(), candidate.c_str()) == 0) {
      *name = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Copies the image, as it is now, to a temporary file beside it with its
// attributes, flushed: the backup where the file system has no hard links.
// The file copied must be the one checked (checked).
IoResult copyImage(FileOps* use, const std::string& target, const std::string& folder,
                   const std::string& leaf, const FileStamp& checked, DWORD attributes,
                   TempFile* copy) {
  SeamReader from;
  if (!from.open(target.c_str())) return IO_WRITE_FAILED;
  FileStamp now = stampOf(from.info);
  if (now.device != checked.device || now.file != checked.file) return IO_CHANGED;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[WRITE_CHUNK]);
  if (!buffer || !copy->create(folder, leaf, attributes)) return IO_WRITE_FAILED;
  uint64_t copied = 0;
  for (;;) {
    int64_t n = readFully(*use, from.fd, buffer.get(), WRITE_CHUNK);
    if (n < 0) return IO_WRITE_FAILED;
    if (n == 0) break;
    if (!writeFully(use, copy->fd, buffer.get(), static_cast<uint64_t>(n))) return IO_WRITE_FAILED;
    copied += static_cast<uint64_t>(n);
  }
  if (copied != checked.size) return IO_CHANGED;
  return use->flush(copy->fd) == 0 && copy->close() ? IO_OK : IO_WRITE_FAILED;
}

// The image's old content under the name IMAGE.bak, given before the new
// content takes the image's name, as on POSIX. Until finish(), the end of
// its scope undoes it: the older backup, held under a temporary name
// meanwhile, gets the .bak name back, and no temporary name is left. The
// undo makes the system's own calls, not the seam's.
struct Backup {
  std::string bak;
  std::string fresh;        // the new backup's temporary name, until its rename
  std::string older;        // the older backup's temporary name
  bool olderMoved = false;  // it was renamed away: the .bak name is free
  bool placed = false;      // the new backup holds the .bak name

  Backup() = default;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup() {
    if (!fresh.empty()) DeleteFileA(fresh.c_str());
    if (!older.empty() && (placed || olderMoved)) {
      MoveFileExA(older.c_str(), bak.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    } else if (!older.empty()) {
      DeleteFileA(older.c_str());
    } else if (placed) {
      DeleteFileA(bak.c_str());
    }
  }

  IoResult make(FileOps* use, const std::string& target, const std::string& folder,
                const std::string& leaf, const FileStamp& checked, DWORD attributes) {
    bak = target + ".bak";
    // The old file itself becomes the backup, with its attributes.
    if (!linkAsTemp(*use, target, folder, leaf, &fresh)) {
      if (!noHardLinks(errno)) return IO_WRITE_FAILED;
      TempFile copy;
      IoResult copied = copyImage(use, target, folder, leaf, checked, attributes, &copy);
      if (copied != IO_OK) return copied;
      fresh = copy.name;
      CloseHandle(copy.release());
    }
    // An older backup is held under a second name until the image is
    // replaced, to be put back if it is not.
    DWORD old = GetFileAttributesA(bak.c_str());
    if (old != INVALID_FILE_ATTRIBUTES) {
      if (old & FILE_ATTRIBUTE_DIRECTORY) return IO_WRITE_FAILED;
      if (!linkAsTemp(*use, bak, folder, leaf, &older)) {
        if (!noHardLinks(errno)) return IO_WRITE_FAILED;
        std::string aside = folder + "\\" + makeTempName(leaf);
        if (exists(aside) || use->rename(-1, bak.c_str(), aside.c_str()) != 0) {
          return IO_WRITE_FAILED;
        }
        older = aside;
        olderMoved = true;
      }
    }
    if (use->rename(-1, fresh.c_str(), bak.c_str()) != 0) return IO_WRITE_FAILED;
    // As on POSIX, the .bak may have been a second name of the image.
    DeleteFileA(fresh.c_str());
    fresh.clear();
    placed = true;
    return IO_OK;
  }

  // The image is replaced: the older backup goes.
  void finish() {
    if (!older.empty()) DeleteFileA(older.c_str());
    older.clear();
    placed = false;
  }
};

}  // namespace

// The locks this process holds, so that a save finds the lock of its image.
// The tool has one thread.
struct FileLockList {
  static FileLock* head;

  static FileLock* find(const FileStamp& file) {
    for (FileLock* l = head; l; l = l->next_) {
      if (l->device_ == file.device && l->file_ == file.file) return l;
    }
    return nullptr;
  }
  static void add(FileLock* lock, HANDLE h, const FileStamp& file) {
    lock->handle_ = reinterpret_cast<intptr_t>(h);
    lock->device_ = file.device;
    lock->file_ = file.file;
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
    closeHandle(lock);
    lock->next_ = nullptr;
  }
  static void closeHandle(FileLock* lock) {
    if (lock->handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(lock->handle_));
    lock->handle_ = -1;
  }
  static void moveTo(FileLock* lock, HANDLE h, const FileStamp& file) {
    closeHandle(lock);
    lock->handle_ = reinterpret_cast<intptr_t>(h);
    lock->device_ = file.device;
    lock->file_ = file.file;
  }
};
FileLock* FileLockList::head = nullptr;

IoResult FileLock::acquire(const char* name, int waitMs) {
  release();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    HANDLE h = openFile(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? IO_NOT_FOUND
                                                                            : IO_CANNOT_OPEN;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!isRegular(h, &info)) {
      CloseHandle(h);
      return IO_CANNOT_OPEN;
    }
    while (!lockHandle(h)) {
      if (GetLastError() != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
        bool busy = GetLastError() == ERROR_LOCK_VIOLATION;
        CloseHandle(h);
        return busy ? IO_LOCKED : IO_CANNOT_OPEN;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // While this run waited, the other one may have saved: the name is then
    // the replacement's, and the file locked here is no longer the image.
    FileStamp locked = stampOf(info);
    HANDLE now = openFile(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    BY_HANDLE_FILE_INFORMATION named;
    bool same = now != INVALID_HANDLE_VALUE && GetFileInformationByHandle(now, &named) &&
                stampOf(named).device == locked.device && stampOf(named).file == locked.file;
    if (now != INVALID_HANDLE_VALUE) CloseHandle(now);
    if (same) {
      FileLockList::add(this, h, locked);
      return IO_OK;
    }
    CloseHandle(h);
  }
}

void FileLock::release() {
  if (held()) FileLockList::remove(this);
}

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
  HANDLE h = openFile(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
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

IoResult readFileToEnd(const char* name, std::unique_ptr<uint8_t[]>* data, uint64_t* size,
                       FileStamp* stamp, const FileOps* ops) {
  FileOps use = completed(ops);
  SeamReader reader;
  if (!reader.open(name)) return IO_CANNOT_OPEN;
  const BY_HANDLE_FILE_INFORMATION& before = reader.info;
  const HANDLE h = reader.handle;
  const int fd = reader.fd;
  uint64_t done = 0;
  IoResult read = readToEnd([&](uint8_t* p, uint64_t n) { return readFully(use, fd, p, n); }, data,
                            *size, &done);
  if (read != IO_OK) return read;
  BY_HANDLE_FILE_INFORMATION after;
  if (!GetFileInformationByHandle(h, &after)) return IO_CANNOT_OPEN;
  *stamp = stampOf(before);
  // Written while read: the content may be neither the old nor the new.
  stamp->changed = done != stamp->size || !sameState(*stamp, stampOf(after));
  *size = done;
  return IO_OK;
}

IoResult replaceFile(const char* name, const uint8_t* data, uint64_t size, const FileOps* ops,
                     FileStamp* stamp, std::string* backup) {
  FileOps use = completed(ops);
  if (backup) backup->clear();

  // MoveFileEx would replace even a file whose read-only attribute or ACL
  // forbids writing it, so ask for write access to the file itself first;
  // opening it so leaves it untouched.
  HANDLE check = openFile(name, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (check == INVALID_HANDLE_VALUE) return failed(IO_CANNOT_OPEN, openErrorOf(name));
  BY_HANDLE_FILE_INFORMATION info;
  bool file = isRegular(check, &info);
  bool regular = file && !(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  // Replace the file a symbolic link points to, not the link.
  std::string target = regular ? finalPath(check, name) : std::string();
  CloseHandle(check);
  if (!regular) return failed(IO_CANNOT_OPEN, file ? EACCES : IO_NOT_REGULAR);
  FileStamp now = stampOf(info);
  if (stamp && stamp->known && (stamp->changed || !sameState(*stamp, now))) {
    return failed(IO_CHANGED, IO_CHANGED_SINCE_READ);
  }
  size_t slash = target.find_last_of("\\/");
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  FileLock* lock = FileLockList::find(now);
  if (lock) removeStaleTemps(folder, leaf);

  // The replacement is born with the attributes that the image keeps.
  DWORD attributes =
      info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  TempFile temp;
  if (!temp.create(folder, leaf, attributes ? attributes : FILE_ATTRIBUTE_NORMAL)) {
    return failed(IO_CANNOT_OPEN, errnoOf(GetLastError()));
  }

  // realWrite leaves its reason in errno; the other calls in GetLastError.
  errno = 0;
  bool written = writeFully(&use, temp.fd, data, size) && use.flush(temp.fd) == 0;
  if (!written || !temp.close()) {
    return failed(IO_WRITE_FAILED, errno ? errno : errnoOf(GetLastError()));
  }
  // The backup takes its name, written through, before the image changes,
  // and while the old file's lock still holds.
  Backup previous;
  if (backup) {
    IoResult made = previous.make(&use, target, folder, leaf, now,
                                  attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
    if (made != IO_OK) return made;
    if (use.flushFolder(-1) != 0) return failed(IO_WRITE_FAILED, errnoOf(GetLastError()));
  }
  // The replacement is locked before it takes the image's name, so that no
  // other run finds it unlocked. The old file's lock goes first, as the
  // rename may not replace a file still open: a run that takes that lock
  // meanwhile loads the old content, and its save then fails as changed.
  if (lock) {
    if (!lockHandle(temp.handle)) return IO_WRITE_FAILED;
    FileLockList::closeHandle(lock);
  }
  if (use.rename(-1, temp.name.c_str(), target.c_str()) != 0) {
    int error = errnoOf(GetLastError());
    if (lock) FileLockList::remove(lock);  // this run's end: it holds nothing now
    return failed(IO_WRITE_FAILED, error);
  }
  HANDLE replaced = temp.release();
  if (backup) {
    previous.finish();
    *backup = backupNameFor(name, target);
  }
  // Taken afresh by name, as the next save will see it.
  BY_HANDLE_FILE_INFORMATION after;
  HANDLE named = openFile(target, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  bool identified = named != INVALID_HANDLE_VALUE && GetFileInformationByHandle(named, &after);
  if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
  if (stamp && identified) *stamp = stampOf(after);
  if (lock && identified) {
    FileLockList::moveTo(lock, replaced, stampOf(after));
  } else {
    if (lock) FileLockList::remove(lock);
    CloseHandle(replaced);
  }
  return use.flushFolder(-1) == 0 ? IO_OK : failed(IO_NOT_DURABLE, errnoOf(GetLastError()));
}

Utf8Console::Utf8Console() {
  // Only a console has a code page to set; GetConsoleMode fails on a file
  // or a pipe.
  DWORD mode;
  bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                 GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
  UINT page = console ? GetConsoleOutputCP() : 0;
  if (page != 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) saved_ = page;
}

Utf8Console::~Utf8Console() {
  // What the C runtime still holds was written for UTF-8: out with it
  // before the console's own page comes back.
  fflush(stdout);
  fflush(stderr);
  if (saved_ != 0) SetConsoleOutputCP(saved_);
}

// Large pages need a privilege that users do not have: nothing to ask for.
void adviseWholeBuffer(void*, uint64_t) {}

// A file opened here never takes the number of a closed standard stream.
void guardStandardStreams() {}
