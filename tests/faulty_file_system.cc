/*
 * Each file call except closeFolder goes through enter(), which records its kind, counts it, runs
 * the actions due at that count and then looks for a fault. With a fault the set error comes back
 * and the real file system is not asked, except in close. The counts are what nth is compared
 * with, and reset() starts them again at 1.
 */
#include "faulty_file_system.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

void FaultyFileSystem::reset() {
  faults_.clear();
  calls_.clear();
  seen_.clear();
  actions_.clear();
}

// The result keeps the order of the calls, not of kinds; a kind given twice would list its calls
// twice.
std::vector<std::string> FaultyFileSystem::callsOf(const std::vector<std::string>& kinds) const {
  std::vector<std::string> out;
  for (const std::string& c : calls_) {
    for (const std::string& k : kinds) {
      if (c == k) out.push_back(c);
    }
  }
  return out;
}

int FaultyFileSystem::count(const std::string& kind) const {
  auto it = seen_.find(kind);
  return it == seen_.end() ? 0 : it->second;
}

// True when no fault is set. A fault with nth 0 counts as fired after the first call it hits.
bool FaultyFileSystem::allFired() const {
  for (const Fault& f : faults_) {
    if (!f.fired) return false;
  }
  return true;
}

int FaultyFileSystem::enter(const char* kind) {
  calls_.push_back(kind);
  const int n = ++seen_[kind];
  // n starts at 1, so an action with nth 0 never runs, unlike a fault. An action must not call
  // before() or reset(), which would change actions_ under this loop.
  for (Action& a : actions_) {
    if (a.kind == kind && a.nth == n && a.run) {
      // Moved out and cleared first, so the action is already spent if it makes calls through this
      // object itself.
      std::function<void()> run = std::move(a.run);
      a.run = nullptr;
      run();
    }
  }
  // The first fault that fits wins, in the order set; a later one for the same call is not marked
  // fired. With nth 2, call 1 passes, call 2 fails and call 3 passes.
  for (Fault& f : faults_) {
    if (f.kind != kind || (f.nth != 0 && f.nth != n)) continue;
    f.fired = true;
    if (f.exits) {
      // _exit does not flush stdio buffers, so output still held in them would be lost without
      // this.
      fflush(nullptr);
      _exit(f.value);
    }
    return f.value;
  }
  return 0;
}

// Each call: the fault where one is set, else the real call.
#define CALL(kind, real)               \
  do {                                 \
    if (int e = enter(kind)) return e; \
    return real;                       \
  } while (0)

// The macro pastes its second argument in as text, so real_->open runs only once enter() has
// returned 0.
int FaultyFileSystem::open(const std::string& name, Handle* file) {
  CALL("open", real_->open(name, file));
}
int FaultyFileSystem::openIn(const Folder& folder, const std::string& leaf, bool forWrite,
                             Handle* file) {
  CALL("openIn", real_->openIn(folder, leaf, forWrite, file));
}
int FaultyFileSystem::create(const Folder& folder, const std::string& leaf,
                             const FileAccess& access, Handle* file) {
  CALL("create", real_->create(folder, leaf, access, file));
}
int FaultyFileSystem::createUnnamed(const Folder& folder, Handle* file) {
  CALL("createUnnamed", real_->createUnnamed(folder, file));
}
int FaultyFileSystem::nameUnnamed(Handle file, const Folder& folder, const std::string& leaf) {
  CALL("nameUnnamed", real_->nameUnnamed(file, folder, leaf));
}
int FaultyFileSystem::read(Handle file, void* data, size_t size, size_t* got) {
  CALL("read", real_->read(file, data, size, got));
}
int FaultyFileSystem::readAt(Handle file, uint64_t offset, void* data, size_t size, size_t* got) {
  CALL("readAt", real_->readAt(file, offset, data, size, got));
}
int FaultyFileSystem::write(Handle file, const void* data, size_t size, size_t* put) {
  CALL("write", real_->write(file, data, size, put));
}
// Kinds are compared whole: a fault on flush leaves flushFolder and flushFileSystem alone.
int FaultyFileSystem::flush(Handle file) { CALL("flush", real_->flush(file)); }
int FaultyFileSystem::close(Handle file) {
  // A close that fails still lets the handle go, as the systems' do.
  int e = enter("close");
  int real = real_->close(file);
  return e ? e : real;
}
int FaultyFileSystem::stat(const std::string& name, FileInfo* info) {
  CALL("stat", real_->stat(name, info));
}
int FaultyFileSystem::statOpen(Handle file, FileInfo* info) {
  CALL("statOpen", real_->statOpen(file, info));
}
int FaultyFileSystem::statIn(const Folder& folder, const std::string& leaf, FileInfo* info) {
  CALL("statIn", real_->statIn(folder, leaf, info));
}
int FaultyFileSystem::resolve(const std::string& name, Folder* folder, std::string* leaf,
                              std::string* path) {
  CALL("resolve", real_->resolve(name, folder, leaf, path));
}
int FaultyFileSystem::currentFolder(std::string* path) {
  CALL("currentFolder", real_->currentFolder(path));
}
// Not recorded, and without a result to fail by: a fault of this kind would never fire and would
// keep allFired() false.
void FaultyFileSystem::closeFolder(Folder* folder) { real_->closeFolder(folder); }
int FaultyFileSystem::list(const Folder& folder, std::vector<std::string>* names) {
  CALL("list", real_->list(folder, names));
}
int FaultyFileSystem::rename(const Folder& folder, const std::string& from, const std::string& to) {
  CALL("rename", real_->rename(folder, from, to));
}
int FaultyFileSystem::link(const Folder& folder, const std::string& from, const std::string& to) {
  CALL("link", real_->link(folder, from, to));
}
int FaultyFileSystem::unlink(const Folder& folder, const std::string& leaf) {
  CALL("unlink", real_->unlink(folder, leaf));
}
int FaultyFileSystem::flushFolder(const Folder& folder) {
  CALL("flushFolder", real_->flushFolder(folder));
}
int FaultyFileSystem::flushFileSystem(Handle file) {
  CALL("flushFileSystem", real_->flushFileSystem(file));
}
int FaultyFileSystem::lock(Handle file) { CALL("lock", real_->lock(file)); }
int FaultyFileSystem::getAccess(Handle file, FileAccess* access) {
  CALL("getAccess", real_->getAccess(file, access));
}
int FaultyFileSystem::setOwner(Handle file, const FileAccess& access) {
  CALL("setOwner", real_->setOwner(file, access));
}
int FaultyFileSystem::setAccess(Handle file, const FileAccess& access) {
  CALL("setAccess", real_->setAccess(file, access));
}
