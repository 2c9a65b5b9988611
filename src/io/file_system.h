// The seam under the file layer: the plain system calls a run makes, one
// small interface implemented once per family of systems
// (file_system_posix.cc, file_system_windows.cc) and nowhere else.
// Everything above it (the reads, the save with its backup, the lock, the
// clean-up) is written once, in a file each, so both platforms run the same
// steps. Tests wrap the
// interface to fail any single call, or to end the process there as a kill
// would.
//
// Every call returns 0 or the system's reason for its failure, taken at the
// call: an errno value (Windows' errors mapped to them), or one of the
// reasons below. Nothing is kept between calls.
//
// A FileSystem is safe for concurrent use from any number of threads
// without any locking by the caller: a run reads its images in parts side
// by side and writes one image's replacement while it saves the other's,
// through the one FileSystem it was given, whichever that is.
#ifndef VXMEND_IO_FILE_SYSTEM_H_
#define VXMEND_IO_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An open file: a descriptor, or on Windows a HANDLE.
using Handle = intptr_t;
constexpr Handle NO_HANDLE = -1;

// Reasons of our own, beside errno's (which are all positive).
constexpr int IO_NOT_REGULAR = -1;         // a device, a pipe or the like, not a file
constexpr int IO_CHANGED_SINCE_READ = -2;  // another program wrote the file since it was read
constexpr int IO_NO_TEMP_NAME = -3;        // every temporary name tried was taken

// What a look at a file tells.
struct FileInfo {
  enum Kind { REGULAR, FOLDER, LINK, OTHER };
  Kind kind = OTHER;
  uint64_t device = 0;  // on Windows the volume's serial number
  uint64_t file = 0;    // the inode, or on Windows the file index
  uint64_t size = 0;
  int64_t modifiedSec = 0;
  int64_t modifiedNsec = 0;
  bool writable = false;  // some write permission bit (POSIX), not read-only (Windows)
};

// A folder the save works in. On POSIX an open descriptor, so that no path
// is built and the *at() calls work relative to it; on Windows its path.
struct Folder {
  Handle handle = NO_HANDLE;
  std::string path;
  bool readable = false;  // it can be listed and flushed
};

// Who may use a file: on POSIX its mode, owner, group and ACL, on Windows
// its attributes. The save gives an image's to its replacement and backup.
struct FileAccess {
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  bool hasAcl = false;
  std::vector<char> acl;
  uint32_t attributes = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens name for reading: never blocks (a FIFO), follows links, and opens
  // what is there, of any kind; statOpen() tells which.
  virtual int open(const std::string& name, Handle* file) = 0;
  // Opens leaf in folder without following a link: for reading, or for
  // writing without truncating it (to ask for write access).
  virtual int openIn(const Folder& folder, const std::string& leaf, bool forWrite,
                     Handle* file) = 0;
  // Creates leaf in folder for writing, failing with EEXIST where it exists.
  // On Windows the file is born with access's attributes.
  virtual int create(const Folder& folder, const std::string& leaf, const FileAccess& access,
                     Handle* file) = 0;
  // A file in folder without a name, which a kill leaves nothing of; ENOTSUP
  // where the system has none (or could not name it later).
  virtual int createUnnamed(const Folder& folder, Handle* file) = 0;
  // Gives an unnamed file the name leaf in folder; EEXIST where it is taken.
  virtual int nameUnnamed(Handle file, const Folder& folder, const std::string& leaf) = 0;
  // Up to size bytes; *got is 0 at the end.
  virtual int read(Handle file, void* data, size_t size, size_t* got) = 0;
  // The same from offset on, by position, so that parts of one file can be
  // read side by side; where read() goes on from after it is the system's.
  virtual int readAt(Handle file, uint64_t offset, void* data, size_t size, size_t* got) = 0;
  // Up to size bytes; *put is how many went.
  virtual int write(Handle file, const void* data, size_t size, size_t* put) = 0;
  // Puts the file's content on disk.
  virtual int flush(Handle file) = 0;
  // Starts size bytes from offset, just written, on their way to the disk
  // without waiting for them, so that the flush at the end has less left
  // to wait for. Only a hint: 0 where the system has no such call.
  virtual int startWriteBack(Handle file, uint64_t offset, uint64_t size) = 0;
  virtual int close(Handle file) = 0;

  // Looks name up, following links.
  virtual int stat(const std::string& name, FileInfo* info) = 0;
  virtual int statOpen(Handle file, FileInfo* info) = 0;
  // Looks leaf up in folder without following a link.
  virtual int statIn(const Folder& folder, const std::string& leaf, FileInfo* info) = 0;

  // Where the file name reaches really lives, every link on the way
  // followed: its folder, opened, its name there, and its path as the user
  // would know it (the name itself where no link was on the way).
  virtual int resolve(const std::string& name, Folder* folder, std::string* leaf,
                      std::string* path) = 0;
  virtual void closeFolder(Folder* folder) = 0;
  // The working folder's path.
  virtual int currentFolder(std::string* path) = 0;
  // Every name in folder.
  virtual int list(const Folder& folder, std::vector<std::string>* names) = 0;
  // Renames from to to in folder, replacing to in one step. Where the
  // system cannot replace a file that is open (Windows), EACCES or EBUSY
  // while another handle is open on to.
  virtual int rename(const Folder& folder, const std::string& from, const std::string& to) = 0;
  // Gives the file from a second name to; EEXIST where it is taken; one of
  // ENOTSUP, EPERM, EXDEV, EMLINK, ENOSYS where the file system has no hard
  // links for it.
  virtual int link(const Folder& folder, const std::string& from, const std::string& to) = 0;
  virtual int unlink(const Folder& folder, const std::string& leaf) = 0;
  // Puts the folder's renames on disk.
  virtual int flushFolder(const Folder& folder) = 0;
  // Puts everything of the file system file is on on disk: for a folder
  // that cannot be opened for reading.
  virtual int flushFileSystem(Handle file) = 0;

  // Locks file exclusively against other processes without waiting: 0,
  // EWOULDBLOCK while another holds it, or the file system's refusal
  // (ENOLCK, ENOTSUP and the like). The lock goes with the handle's close.
  virtual int lock(Handle file) = 0;

  virtual int getAccess(Handle file, FileAccess* access) = 0;
  // Gives a new file the image's owner and group where it may, else the
  // group; before its content.
  virtual int setOwner(Handle file, const FileAccess& access) = 0;
  // Gives a new file the image's ACL (or none) and mode; after its last
  // write, which would clear set-id bits.
  virtual int setAccess(Handle file, const FileAccess& access) = 0;
};

// A FileSystem that hands every call to another one: a wrapper overrides
// only the calls it changes. It is as safe from threads as what it wraps
// and what it overrides.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem* target) : target_(target) {}

  int open(const std::string& name, Handle* file) override { return target_->open(name, file); }
  int openIn(const Folder& folder, const std::string& leaf, bool forWrite, Handle* file) override {
    return target_->openIn(folder, leaf, forWrite, file);
  }
  int create(const Folder& folder, const std::string& leaf, const FileAccess& access,
             Handle* file) override {
    return target_->create(folder, leaf, access, file);
  }
  int createUnnamed(const Folder& folder, Handle* file) override {
    return target_->createUnnamed(folder, file);
  }
  int nameUnnamed(Handle file, const Folder& folder, const std::string& leaf) override {
    return target_->nameUnnamed(file, folder, leaf);
  }
  int read(Handle file, void* data, size_t size, size_t* got) override {
    return target_->read(file, data, size, got);
  }
  int readAt(Handle file, uint64_t offset, void* data, size_t size, size_t* got) override {
    return target_->readAt(file, offset, data, size, got);
  }
  int write(Handle file, const void* data, size_t size, size_t* put) override {
    return target_->write(file, data, size, put);
  }
  int flush(Handle file) override { return target_->flush(file); }
  int startWriteBack(Handle file, uint64_t offset, uint64_t size) override {
    return target_->startWriteBack(file, offset, size);
  }
  int close(Handle file) override { return target_->close(file); }
  int stat(const std::string& name, FileInfo* info) override { return target_->stat(name, info); }
  int statOpen(Handle file, FileInfo* info) override { return target_->statOpen(file, info); }
  int statIn(const Folder& folder, const std::string& leaf, FileInfo* info) override {
    return target_->statIn(folder, leaf, info);
  }
  int resolve(const std::string& name, Folder* folder, std::string* leaf,
              std::string* path) override {
    return target_->resolve(name, folder, leaf, path);
  }
  void closeFolder(Folder* folder) override { target_->closeFolder(folder); }
  int currentFolder(std::string* path) override { return target_->currentFolder(path); }
  int list(const Folder& folder, std::vector<std::string>* names) override {
    return target_->list(folder, names);
  }
  int rename(const Folder& folder, const std::string& from, const std::string& to) override {
    return target_->rename(folder, from, to);
  }
  int link(const Folder& folder, const std::string& from, const std::string& to) override {
    return target_->link(folder, from, to);
  }
  int unlink(const Folder& folder, const std::string& leaf) override {
    return target_->unlink(folder, leaf);
  }
  int flushFolder(const Folder& folder) override { return target_->flushFolder(folder); }
  int flushFileSystem(Handle file) override { return target_->flushFileSystem(file); }
  int lock(Handle file) override { return target_->lock(file); }
  int getAccess(Handle file, FileAccess* access) override {
    return target_->getAccess(file, access);
  }
  int setOwner(Handle file, const FileAccess& access) override {
    return target_->setOwner(file, access);
  }
  int setAccess(Handle file, const FileAccess& access) override {
    return target_->setAccess(file, access);
  }

 protected:
  FileSystem* target() const { return target_; }

 private:
  FileSystem* target_;
};

// The operating system's own calls.
FileSystem* realFileSystem();

#endif  // VXMEND_IO_FILE_SYSTEM_H_
