// A file system for tests: the real calls, each recorded, any one of which
// can be made to fail with a reason of the test's choice, or to end the
// process there as a kill would (no destructor, no undo runs).
#ifndef VXMEND_TESTS_FAULTY_FILE_SYSTEM_H_
#define VXMEND_TESTS_FAULTY_FILE_SYSTEM_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "io/file_system.h"

class FaultyFileSystem : public FileSystem {
 public:
  // Fails call nth of kind (1-based; 0: every one) with error.
  void fail(const std::string& kind, int nth, int error) {
    faults_.push_back({kind, nth, error, false});
  }
  // Ends the process with _exit(status) just before call nth of kind.
  void exitAt(const std::string& kind, int nth, int status = 0) {
    faults_.push_back({kind, nth, status, true});
  }
  // Every link is refused as by a file system without hard links.
  void refuseLinks() { fail("link", 0, EPERM); }
  // Runs action just before call nth of kind, as another program might.
  void before(const std::string& kind, int nth, std::function<void()> action) {
    actions_.push_back({kind, nth, std::move(action)});
  }
  void beforeFirstRead(std::function<void()> action) { before("read", 1, std::move(action)); }
  // Forgets the faults and the record.
  void reset();

  // The calls made, by kind, in order.
  const std::vector<std::string>& calls() const { return calls_; }
  // Only those of the kinds given.
  std::vector<std::string> callsOf(const std::vector<std::string>& kinds) const;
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
  int close(Handle file) override;
  int stat(const std::string& name, FileInfo* info) override;
  int statOpen(Handle file, FileInfo* info) override;
  int statIn(const Folder& folder, const std::string& leaf, FileInfo* info) override;
  int resolve(const std::string& name, Folder* folder, std::string* leaf,
              std::string* path) override;
  int currentFolder(std::string* path) override;
  void closeFolder(Folder* folder) override;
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
  struct Fault {
    std::string kind;
    int nth;
    int value;  // the error, or the exit status
    bool exits;
    bool fired = false;
  };
  // Records the call; returns the error it must fail with, or 0.
  int enter(const char* kind);

  FileSystem* real_ = realFileSystem();
  std::vector<Fault> faults_;
  std::vector<std::string> calls_;
  std::map<std::string, int> seen_;
  struct Action {
    std::string kind;
    int nth;
    std::function<void()> run;
  };
  std::vector<Action> actions_;
};

#endif  // VXMEND_TESTS_FAULTY_FILE_SYSTEM_H_
