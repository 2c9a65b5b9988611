// The seam (file_system.h) on POSIX systems: each call one system call, or
// the few that make one step. A folder is an open descriptor, and names
// within it go to the *at() calls, so that no path is ever built: a deep or
// deleted working folder and a long name do not matter.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include "io/file_system.h"

#ifndef O_PATH
#define O_PATH O_RDONLY  // a folder opened only to work in it
#endif

namespace {

int fdOf(Handle h) { return static_cast<int>(h); }

// The result of a call that sets errno on failure.
int result(int rc) { return rc == 0 ? 0 : errno; }

void fill(const struct stat& st, FileInfo* info) {
  info->kind = S_ISREG(st.st_mode)   ? FileInfo::REGULAR
               : S_ISDIR(st.st_mode) ? FileInfo::FOLDER
               : S_ISLNK(st.st_mode) ? FileInfo::LINK
                                     : FileInfo::OTHER;
  info->device = static_cast<uint64_t>(st.st_dev);
  info->file = static_cast<uint64_t>(st.st_ino);
  info->size = static_cast<uint64_t>(st.st_size);
  info->modifiedSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  info->modifiedNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  info->writable = (st.st_mode & 0222) != 0;
}

// The extended attribute that holds a file's POSIX ACL; the kernel keeps
// the group bits of the mode as the ACL's mask.
const char* const ACL_ATTRIBUTE = "system.posix_acl_access";

class PosixFileSystem : public FileSystem {
 public:
  int open(const std::string& name, Handle* file) override {
    // O_NONBLOCK keeps a FIFO from hanging the run.
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  int openIn(const Folder& folder, const std::string& leaf, bool forWrite, Handle* file) override {
    int flags = (forWrite ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(fdOf(folder.handle), leaf.c_str(), flags);
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  int create(const Folder& folder, const std::string& leaf, const FileAccess&,
             Handle* file) override {
    int fd = ::openat(fdOf(folder.handle), leaf.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    *file = fd;
    return 0;
  }

  int createUnnamed(const Folder& folder, Handle* file) override {
#ifdef O_TMPFILE
    int fd = ::openat(fdOf(folder.handle), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // The name is given through /proc; without it (a chroot, a bare
    // container) the unnamed file could never be saved.
    if (::access(selfPath(fd).c_str(), F_OK) != 0) {
      ::close(fd);
      return ENOTSUP;
    }
    *file = fd;
    return 0;
#else
    (void)folder;
    (void)file;
    return ENOTSUP;
#endif
  }

  int nameUnnamed(Handle file, const Folder& folder, const std::string& leaf) override {
    return result(linkat(AT_FDCWD, selfPath(fdOf(file)).c_str(), fdOf(folder.handle), leaf.c_str(),
                         AT_SYMLINK_FOLLOW));
  }

  int read(Handle file, void* data, size_t size, size_t* got) override {
    ssize_t n = ::read(fdOf(file), data, size);
    if (n < 0) return errno;
    *got = static_cast<size_t>(n);
    return 0;
  }

  int readAt(Handle file, uint64_t offset, void* data, size_t size, size_t* got) override {
    ssize_t n = ::pread(fdOf(file), data, size, static_cast<off_t>(offset));
    if (n < 0) return errno;
    *got = static_cast<size_t>(n);
    return 0;
  }

  int write(Handle file, const void* data, size_t size, size_t* put) override {
    ssize_t n = ::write(fdOf(file), data, size);
    if (n < 0) return errno;
    *put = static_cast<size_t>(n);
    return 0;
  }

  int flush(Handle file) override { return result(::fsync(fdOf(file))); }
  int startWriteBack(Handle file, uint64_t offset, uint64_t size) override {
#ifdef __linux__
    return result(::sync_file_range(fdOf(file), static_cast<off_t>(offset),
                                    static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE));
#else
    (void)file;
    (void)offset;
    (void)size;
    return 0;
#endif
  }
  int close(Handle file) override { return result(::close(fdOf(file))); }

  int stat(const std::string& name, FileInfo* info) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return errno;
    fill(st, info);
    return 0;
  }

  int statOpen(Handle file, FileInfo* info) override {
    struct stat st;
    if (::fstat(fdOf(file), &st) != 0) return errno;
    fill(st, info);
    return 0;
  }

  int statIn(const Folder& folder, const std::string& leaf, FileInfo* info) override {
    struct stat st;
    if (fstatat(fdOf(folder.handle), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    fill(st, info);
    return 0;
  }

  int resolve(const std::string& name, Folder* folder, std::string* leafOut,
              std::string* pathOut) override {
    int opened = -1;
    try {
      return walk(name, folder, leafOut, pathOut, &opened);
    } catch (...) {
      if (opened >= 0) ::close(opened);  // out of memory on the way
      throw;
    }
  }

  // resolve()'s walk along the links; *opened is the folder it holds open.
  int walk(const std::string& name, Folder* folder, std::string* leafOut, std::string* pathOut,
           int* held) {
    int at = AT_FDCWD;
    int& opened = *held;
    std::string path = name;
    std::string reached = name;
    int error = ELOOP;
    for (int hops = 0; hops < 40; ++hops) {
      size_t slash = path.rfind('/');
      std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
      if (slash != std::string::npos) {
        std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        int next = ::openat(at, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
          error = errno;
          break;
        }
        if (opened >= 0) ::close(opened);
        opened = at = next;
      }
      if (leaf.empty()) {
        error = EISDIR;
        break;
      }
      struct stat st;
      if (fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        break;
      }
      if (!S_ISLNK(st.st_mode)) {
        // Opened for reading where it may be, which its flush and listing
        // need; else only to work in.
        int dir = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder->readable = dir >= 0;
        if (dir < 0) dir = ::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        error = dir < 0 ? errno : 0;
        if (opened >= 0) ::close(opened);
        opened = -1;
        if (dir < 0) return error;
        folder->handle = dir;
        *leafOut = leaf;
        *pathOut = reached;
        return 0;
      }
      // A link's target is relative to the folder the link is in.
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      ssize_t n = readlinkat(at, leaf.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
        error = n < 0 ? errno : ENAMETOOLONG;
        break;
      }
      path.assign(target.data(), static_cast<size_t>(n));
      size_t cut = reached.rfind('/');
      reached =
          path[0] == '/' || cut == std::string::npos ? path : reached.substr(0, cut + 1) + path;
    }
    if (opened >= 0) ::close(opened);
    opened = -1;
    return error;
  }

  int currentFolder(std::string* path) override {
    std::vector<char> buf(PATH_MAX);
    while (!getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE) return errno;
      buf.resize(buf.size() * 2);
    }
    *path = buf.data();
    return 0;
  }

  void closeFolder(Folder* folder) override {
    if (folder->handle != NO_HANDLE) ::close(fdOf(folder->handle));
    folder->handle = NO_HANDLE;
  }

  int list(const Folder& folder, std::vector<std::string>* names) override {
    if (!folder.readable) return EACCES;
    int listed = ::openat(fdOf(folder.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return errno;
    DIR* d = fdopendir(listed);
    if (!d) {
      int error = errno;
      ::close(listed);
      return error;
    }
    errno = 0;
    try {
      while (struct dirent* e = readdir(d)) names->push_back(e->d_name);
    } catch (...) {
      closedir(d);  // out of memory for a name: the folder is let go all the same
      throw;
    }
    int error = errno;
    closedir(d);
    return error;
  }

  int rename(const Folder& folder, const std::string& from, const std::string& to) override {
    int dir = fdOf(folder.handle);
    return result(::renameat(dir, from.c_str(), dir, to.c_str()));
  }

  int link(const Folder& folder, const std::string& from, const std::string& to) override {
    int dir = fdOf(folder.handle);
    return result(::linkat(dir, from.c_str(), dir, to.c_str(), 0));
  }

  int unlink(const Folder& folder, const std::string& leaf) override {
    return result(::unlinkat(fdOf(folder.handle), leaf.c_str(), 0));
  }

  int flushFolder(const Folder& folder) override { return result(::fsync(fdOf(folder.handle))); }

  int flushFileSystem(Handle file) override {
#ifdef __linux__
    return result(::syncfs(fdOf(file)));
#else
    (void)file;
    ::sync();
    return 0;
#endif
  }

  // flock, not fcntl: a POSIX lock would go with the first close of any
  // descriptor of the file, as every load of the image makes.
  int lock(Handle file) override {
    if (flock(fdOf(file), LOCK_EX | LOCK_NB) == 0) return 0;
    return errno == EAGAIN ? EWOULDBLOCK : errno;
  }

  int getAccess(Handle file, FileAccess* access) override {
    struct stat st;
    if (::fstat(fdOf(file), &st) != 0) return errno;
    access->mode = static_cast<uint32_t>(st.st_mode & 07777);
    access->owner = static_cast<uint32_t>(st.st_uid);
    access->group = static_cast<uint32_t>(st.st_gid);
    access->hasAcl = readAcl(fdOf(file), &access->acl);
    return 0;
  }

  int setOwner(Handle file, const FileAccess& access) override {
    // Root rewriting a user's image keeps its owner; a user keeps at least
    // the group, so that a team sharing the image through it can still
    // write it.
    int fd = fdOf(file);
    if (fchown(fd, static_cast<uid_t>(access.owner), static_cast<gid_t>(access.group)) == 0) {
      return 0;
    }
    return result(fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(access.group)));
  }

  int setAccess(Handle file, const FileAccess& access) override {
    int fd = fdOf(file);
    int e = copyAcl(fd, access);
    return e != 0 ? e : result(fchmod(fd, static_cast<mode_t>(access.mode)));
  }

 private:
  // The file's entry under /proc, through which an unnamed file is named.
  static std::string selfPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

  // Reads the ACL of fd; false when it has none or the file system keeps none.
  static bool readAcl(int fd, std::vector<char>* acl) {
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

  // The image's ACL, or none where the image had none (a folder's default
  // ACL would otherwise open the replacement to users the image was closed to).
  static int copyAcl(int fd, const FileAccess& access) {
#ifdef __linux__
    if (access.hasAcl) {
      return result(fsetxattr(fd, ACL_ATTRIBUTE, access.acl.data(), access.acl.size(), 0));
    }
    if (fremovexattr(fd, ACL_ATTRIBUTE) == 0) return 0;
    return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : errno;
#else
    (void)fd;
    return access.hasAcl ? ENOTSUP : 0;
#endif
  }
};

}  // namespace

FileSystem* realFileSystem() {
  static PosixFileSystem real;
  return &real;
}
