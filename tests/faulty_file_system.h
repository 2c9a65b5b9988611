// A file system for tests: the real calls, each recorded, any one of which
// can be made to fail with a reason of the test's choice, or to end the
// process there as a kill would (no destructor, no undo runs).
//
// Safe from any thread, as the seam it stands in for: a run reads its
// images in parts and writes one image's replacement while it saves the
// other's, and the faults are met wherever the run's own threads make the
// calls. So a fault is best keyed by the call, the file it is about and
// its occurrence among that file's calls of that kind, never by a call
// number of the whole run, whose order the threads decide:
//
//   fs.fail(Call::Write, "body.cat", 2, ENOSPC);  // the 2nd write of body.cat's save
//
// A file's calls are those on its name, on a handle opened on it, and on
// the temporaries its saves make beside it. A fault so keyed that never
// fired fails the test at the end of the file system's life.
#ifndef VXMEND_TESTS_FAULTY_FILE_SYSTEM_H_
#define VXMEND_TESTS_FAULTY_FILE_SYSTEM_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/file_system.h"

enum class Call {
  Open,
  OpenIn,
  Create,
  CreateUnnamed,
  NameUnnamed,
  Read,
  ReadAt,
  Write,
  Flush,
  StartWriteBack,
  Close,
  Stat,
  StatOpen,
  StatIn,
  Resolve,
  CurrentFolder,
  List,
  Rename,
  Link,
  Unlink,
  FlushFolder,
  FlushFileSystem,
  Lock,
  GetAccess,
  SetOwner,
  SetAccess,
};

// The call's name, as calls() records it ("write", "openIn").
const char* callName(Call call);

class FaultyFileSystem : public FileSystemWrapper {
 public:
  FaultyFileSystem() : FileSystemWrapper(realFileSystem()) {}
  ~FaultyFileSystem() override;
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  // Fails the nth call (1-based; 0: every one) of that kind about file
  // with error. It must fire before the file system goes.
  void fail(Call call, const std::string& file, int nth, int error);
  // Ends the process with _exit(status) just before that call.
  void exitAt(Call call, const std::string& file, int nth, int status = 0);
  // Runs action just before that call, as another program might; it must
  // run before the file system goes.
  void before(Call call, const std::string& file, int nth, std::function<void()> action);

  // The same by the call's name and its number among the run's calls of
  // that kind, whatever file: for a call sequence only one thread makes
  // (one save, one load). Need not fire: allFired() says whether it did.
  void fail(const std::string& kind, int nth, int error);
  void exitAt(const std::string& kind, int nth, int status = 0);
  void before(const std::string& kind, int nth, std::function<void()> action);
  void beforeFirstRead(std::function<void()> action) { before("read", 1, std::move(action)); }
  // Every link is refused as by a file system without hard links.
  void refuseLinks() { fail("link", 0, EPERM); }
  // Forgets the faults and the record.
  void reset();

  // The calls made, by kind, in the order they came.
  std::vector<std::string> calls() const;
  // Only those of the kinds given.
  std::vector<std::string> callsOf(const std::vector<std::string>& kinds) const;
  // The calls about file, by kind, in order.
  std::vector<std::string> callsOn(const std::string& file) const;
  // The calls about any of files, in the order they came, each as "file
  // kind" ("body.cat write"): the order of two files' saves.
  std::vector<std::string> callsAbout(const std::vector<std::string>& files) const;
  int count(const std::string& kind) const;
  // Whether every fault set has fired.
  bool allFired() const;

  int open(const std::string& name, Handle* file) override;
  int openIn(const Folder& folder, const std::string& leaf, bool forWrite, Handle* file) override;
  int create(const Folder& folder, const std::string& leaf, const FileAccess& access,
             Handle* file) override;
  int createUnnamed(const Folder& folder, Handle* file) override;
  int nameUnnamed(Handle file, const Folder& folder, const std::string& leaf) override;
  int read(Handle file, void* data, size_t size, size_t* got) override;
  int readAt(Handle file, uint64_t offset, void* data, size_t size, size_t* got) override;
  int write(Handle file, const void* data, size_t size, size_t* put) override;
  int flush(Handle file) override;
  int startWriteBack(Handle file, uint64_t offset, uint64_t size) override;
  int close(Handle file) override;
  int stat(const std::string& name, FileInfo* info) override;
  int statOpen(Handle file, FileInfo* info) override;
  int statIn(const Folder& folder, const std::string& leaf, FileInfo* info) override;
  int resolve(const std::string& name, Folder* folder, std::string* leaf,
              std::string* path) override;
  int currentFolder(std::string* path) override;
  int list(const Folder& folder, std::vector<std::string>* names) override;
  int rename(const Folder& folder, const std::string& from, const std::string& to) override;
  int link(const Folder& folder, const std::string& from, const std::string& to) override;
  int unlink(const Folder& folder, const std::string& leaf) override;
  int flushFolder(const Folder& folder) override;
  int flushFileSystem(Handle file) override;
  int lock(Handle file) override;
  int getAccess(Handle file, FileAccess* access) override;
  int setOwner(Handle file, const FileAccess& access) override;
  int setAccess(Handle file, const FileAccess& access) override;

 private:
  enum What { FAIL, EXIT, ACTION };
  struct Fault {
    What what;
    std::string kind;
    bool keyed;        // by file and occurrence among its calls, else by run-wide number
    std::string file;  // keyed: whose calls count
    int nth;
    int value;  // the error, or the exit status
    std::function<void()> action;
    int seen = 0;
    bool fired = false;
  };
  // Records the call about the files named; returns the error it must fail
  // with, or 0. Runs what is to run before it.
  int enter(Call call, std::vector<std::string> files);
  // The file a handle was opened on; empty for one not known.
  std::string fileOf(Handle file) const;
  void opened(Handle file, const std::string& name);

  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<std::pair<std::string, std::string>> calls_;  // kind, first file
  std::map<std::string, int> seen_;
  std::map<Handle, std::string> handles_;
  // The leaf each thread resolved last: an unnamed temporary is the save's
  // of the image its thread resolved.
  std::map<std::thread::id, std::string> resolved_;
};

#endif  // VXMEND_TESTS_FAULTY_FILE_SYSTEM_H_
