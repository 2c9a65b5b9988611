// The seam (file_system.h) on Windows, through the wide calls only. Names
// come in UTF-8, as the run derives them, and go to the system in UTF-16,
// so that any name a user can type opens, whatever the ANSI code page.
// Files are opened with every sharing mode, so that a file another program
// holds open can still be read, and read and written as raw bytes, never
// through the C runtime. A folder is its path; renames are written through,
// so a folder needs no flush of its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>

#include "io/file_system.h"
#include "text/utf16.h"

namespace {

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile count in a DWORD.
const size_t MAX_TRANSFER = size_t(1) << 30;
// What an image's replacement and backup keep of its attributes.
const DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

HANDLE win(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle ours(HANDLE h) { return reinterpret_cast<Handle>(h); }

// The system's error as an errno value, in the words the run describes.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_TOO_MANY_LINKS: return EMLINK;
    // A file system without hard links or locks (FAT for links, some
    // network shares for locks).
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return ENOTSUP;
    case ERROR_NOT_LOCKED: return ENOLCK;
    default: return EIO;
  }
}

int lastError() { return errnoOf(GetLastError()); }
int result(BOOL ok) { return ok ? 0 : lastError(); }

// A name as the wide calls take it. A name that is no UTF-8 (a 20-byte cut
// through a character ends one so) names no file here, where Linux would
// look up its bytes: it fails as a name with characters no file name holds.
bool wideName(const std::string& name, std::wstring* wide) {
  std::u16string units;
  if (!utf8ToUtf16(name, &units)) return false;
  wide->assign(units.begin(), units.end());
  return true;
}

std::string inFolder(const Folder& folder, const std::string& leaf) {
  return folder.path + "\\" + leaf;
}

// Opens name; on failure the reason, a folder told from "access denied".
int openName(const std::string& name, DWORD access, DWORD disposition, DWORD flags, Handle* file) {
  std::wstring wide;
  if (!wideName(name, &wide)) return EINVAL;
  HANDLE h = CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return EISDIR;
    }
    return errnoOf(error);
  }
  *file = ours(h);
  return 0;
}

int infoOf(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION i;
  if (!GetFileInformationByHandle(h, &i)) return lastError();
  // A device name such as CON or NUL opens as a file would.
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  info->kind = !disk                                                 ? FileInfo::OTHER
               : (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)     ? FileInfo::FOLDER
               : (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileInfo::LINK
                                                                     : FileInfo::REGULAR;
  info->device = i.dwVolumeSerialNumber;
  info->file = static_cast<uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow;
  info->size = static_cast<uint64_t>(i.nFileSizeHigh) << 32 | i.nFileSizeLow;
  uint64_t ticks = static_cast<uint64_t>(i.ftLastWriteTime.dwHighDateTime) << 32 |
                   i.ftLastWriteTime.dwLowDateTime;
  info->modifiedSec = static_cast<int64_t>(ticks / 10000000);
  info->modifiedNsec = static_cast<int64_t>(ticks % 10000000) * 100;
  info->writable = !(i.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  return 0;
}

// Looks a name up by opening it for its attributes only, as stat(2) needs
// no read access; backup semantics let a folder open too.
int statName(const std::string& name, DWORD flags, FileInfo* info) {
  Handle h = NO_HANDLE;
  int e =
      openName(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, &h);
  if (e != 0) return e;
  e = infoOf(win(h), info);
  CloseHandle(win(h));
  return e;
}

// A name the system gives back, in UTF-8; false for one that holds an
// unpaired surrogate, which no name of ours does.
bool utf8Name(const wchar_t* wide, size_t size, std::string* name) {
  return utf16ToUtf8(std::u16string(wide, wide + size), '?', name) == 0;
}

// The path of the file h is open on, links resolved.
int finalPath(HANDLE h, std::string* utf8) {
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, &path[0], static_cast<DWORD>(path.size()), flags);
  if (n >= path.size()) {
    // Too small: n is the size needed, the terminator included.
    path.assign(n, L'\0');
    n = GetFinalPathNameByHandleW(h, &path[0], n, flags);
  }
  if (n == 0) return lastError();
  if (n >= path.size() || !utf8Name(path.c_str(), n, utf8)) return EINVAL;
  return 0;
}

class WindowsFileSystem : public FileSystem {
 public:
  int open(const std::string& name, Handle* file) override {
    return openName(name, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, file);
  }

  int openIn(const Folder& folder, const std::string& leaf, bool forWrite, Handle* file) override {
    return openName(inFolder(folder, leaf), forWrite ? GENERIC_WRITE : GENERIC_READ, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, file);
  }

  int create(const Folder& folder, const std::string& leaf, const FileAccess& access,
             Handle* file) override {
    // Shared as the image is, since this handle becomes the lock once the
    // file has replaced the image.
    DWORD attributes = access.attributes ? access.attributes : FILE_ATTRIBUTE_NORMAL;
    return openName(inFolder(folder, leaf), GENERIC_WRITE, CREATE_NEW, attributes, file);
  }

  // Windows has no unnamed files.
  int createUnnamed(const Folder&, Handle*) override { return ENOTSUP; }
  int nameUnnamed(Handle, const Folder&, const std::string&) override { return ENOTSUP; }

  int read(Handle file, void* data, size_t size, size_t* got) override {
    DWORD n = 0;
    if (!ReadFile(win(file), data, static_cast<DWORD>(size < MAX_TRANSFER ? size : MAX_TRANSFER),
                  &n, nullptr)) {
      return lastError();
    }
    *got = n;
    return 0;
  }

  int readAt(Handle file, uint64_t offset, void* data, size_t size, size_t* got) override {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(win(file), data, static_cast<DWORD>(size < MAX_TRANSFER ? size : MAX_TRANSFER),
                  &n, &at)) {
      const DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) return errnoOf(error);
      n = 0;  // a read from the end on is no error: it reads nothing
    }
    *got = n;
    return 0;
  }

  int write(Handle file, const void* data, size_t size, size_t* put) override {
    DWORD n = 0;
    if (!WriteFile(win(file), data, static_cast<DWORD>(size < MAX_TRANSFER ? size : MAX_TRANSFER),
                   &n, nullptr)) {
      return lastError();
    }
    *put = n;
    return 0;
  }

  int flush(Handle file) override { return result(FlushFileBuffers(win(file))); }
  // No early write-back here: the flush does it all.
  int startWriteBack(Handle, uint64_t, uint64_t) override { return 0; }
  int close(Handle file) override { return result(CloseHandle(win(file))); }

  int stat(const std::string& name, FileInfo* info) override { return statName(name, 0, info); }
  int statOpen(Handle file, FileInfo* info) override { return infoOf(win(file), info); }
  int statIn(const Folder& folder, const std::string& leaf, FileInfo* info) override {
    return statName(inFolder(folder, leaf), FILE_FLAG_OPEN_REPARSE_POINT, info);
  }

  int resolve(const std::string& name, Folder* folder, std::string* leaf,
              std::string* path) override {
    Handle h = NO_HANDLE;
    int e = openName(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0, &h);
    if (e != 0) return e;
    std::string target;
    e = finalPath(win(h), &target);
    CloseHandle(win(h));
    if (e != 0) return e;
    size_t slash = target.find_last_of("\\/");
    folder->path = slash == std::string::npos ? "." : target.substr(0, slash);
    folder->readable = true;
    *leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    // The backup is named beside the name the user gave, or, where that
    // name is a link, beside the file it points to, without the "\\?\"
    // the system puts before the whole path.
    FileInfo own;
    if (statName(name, FILE_FLAG_OPEN_REPARSE_POINT, &own) == 0 && own.kind != FileInfo::LINK) {
      *path = name;
    } else {
      const std::string longPrefix = "\\\\?\\";
      *path = target.compare(0, longPrefix.size(), longPrefix) == 0
                  ? target.substr(longPrefix.size())
                  : target;
    }
    return 0;
  }

  int currentFolder(std::string* path) override {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return lastError();
    std::wstring wide(n, L'\0');
    n = GetCurrentDirectoryW(n, &wide[0]);
    if (n == 0 || n >= wide.size()) return n == 0 ? lastError() : EINVAL;
    return utf8Name(wide.c_str(), n, path) ? 0 : EINVAL;
  }

  void closeFolder(Folder*) override {}

  int list(const Folder& folder, std::vector<std::string>* names) override {
    std::wstring pattern;
    if (!wideName(folder.path + "\\*", &pattern)) return EINVAL;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return lastError();
    try {
      do {
        std::string name;
        if (utf8Name(found.cFileName, wcslen(found.cFileName), &name)) names->push_back(name);
      } while (FindNextFileW(search, &found));
    } catch (...) {
      FindClose(search);  // out of memory for a name: the search is let go all the same
      throw;
    }
    DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? 0 : errnoOf(error);
  }

  // Replaces the target in one step, as rename(2) does, but not while
  // another handle is open on it; write-through returns only once the
  // rename is on disk, what POSIX gets from the folder's flush.
  int rename(const Folder& folder, const std::string& from, const std::string& to) override {
    std::wstring wideFrom, wideTo;
    if (!wideName(inFolder(folder, from), &wideFrom) || !wideName(inFolder(folder, to), &wideTo)) {
      return EINVAL;
    }
    return result(MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }

  int link(const Folder& folder, const std::string& from, const std::string& to) override {
    std::wstring wideFrom, wideTo;
    if (!wideName(inFolder(folder, from), &wideFrom) || !wideName(inFolder(folder, to), &wideTo)) {
      return EINVAL;
    }
    return result(CreateHardLinkW(wideTo.c_str(), wideFrom.c_str(), nullptr));
  }

  int unlink(const Folder& folder, const std::string& leaf) override {
    std::wstring wide;
    if (!wideName(inFolder(folder, leaf), &wide)) return EINVAL;
    return result(DeleteFileW(wide.c_str()));
  }

  // The write-through renames are on disk when they return.
  int flushFolder(const Folder&) override { return 0; }
  int flushFileSystem(Handle) override { return 0; }

  // The lock is one byte far past any image's end: Windows locks bind reads
  // and writes of the range they cover, and this one must not keep the
  // run's own loads from reading the image.
  int lock(Handle file) override {
    OVERLAPPED at = {};
    at.OffsetHigh = 0x7FFFFFFF;
    return result(
        LockFileEx(win(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  }

  int getAccess(Handle file, FileAccess* access) override {
    BY_HANDLE_FILE_INFORMATION i;
    if (!GetFileInformationByHandle(win(file), &i)) return lastError();
    access->attributes = i.dwFileAttributes & KEPT_ATTRIBUTES;
    return 0;
  }

  // The attributes came with the file's creation; its access rules are the
  // folder's, as Windows gives every new file.
  int setOwner(Handle, const FileAccess&) override { return 0; }
  int setAccess(Handle, const FileAccess&) override { return 0; }
};

}  // namespace

FileSystem* realFileSystem() {
  static WindowsFileSystem real;
  return &real;
}
