/*
 * Wraps the real file system so that a test can plan errors, process exits and actions at chosen
 * calls and read back what was called. A test plans faults first; each overridden call then goes
 * through enter(), which records it, counts it and settles which faults are due. Only when no
 * error comes back does the call go on to target(), save for close, which goes on regardless.
 * Handles carry no name, so a successful open notes one in handles_ and later calls on the handle
 * are charged to it. One mutex guards all this state and is not held during the real call.
 */
#include "faulty_file_system.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include "io/temp_name.h"

namespace {

// Indexed by the value of Call, so the order must match the enum's; a new call needs its name at
// the same place in both.
const char* const CALL_NAMES[] = {
    "open",     "openIn",    "create",      "createUnnamed",   "nameUnnamed", "read",
    "readAt",   "write",     "flush",       "startWriteBack",  "close",       "stat",
    "statOpen", "statIn",    "resolve",     "currentFolder",   "list",        "rename",
    "link",     "unlink",    "flushFolder", "flushFileSystem", "lock",        "getAccess",
    "setOwner", "setAccess",
};

// The name a path ends in.
std::string leafOf(const std::string& name) {
  // Both separators count: "dir/body.cat" and "dir\body.cat" give "body.cat", the form in which
  // faults name their files.
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Whether a call about name counts as one about file: the file itself, or
// a temporary its save makes beside it.
bool about(const std::string& name, const std::string& file) {
  // An empty file matches only an empty name and is kept from tempKindOf. Calls without a file are
  // recorded under the empty name.
  return name == file || (!file.empty() && tempKindOf(name, file) != TEMP_NONE);
}

}  // namespace

const char* callName(Call call) { return CALL_NAMES[static_cast<int>(call)]; }

// Only faults keyed by file are checked; those set by kind and run-wide number may go unfired. A
// fault dropped by reset() is no longer here to be reported. No lock is taken, so the threads that
// make calls must have ended.
FaultyFileSystem::~FaultyFileSystem() {
  for (const Fault& f : faults_) {
    if (f.keyed && !f.fired) {
      ADD_FAILURE() << "a planned fault never fired: " << f.kind << " " << f.nth << " of "
                    << f.file;
    }
  }
}

void FaultyFileSystem::fail(Call call, const std::string& file, int nth, int error) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back({FAIL, callName(call), true, file, nth, error, nullptr});
}

void FaultyFileSystem::exitAt(Call call, const std::string& file, int nth, int status) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back({EXIT, callName(call), true, file, nth, status, nullptr});
}

void FaultyFileSystem::before(Call call, const std::string& file, int nth,
                              std::function<void()> action) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back({ACTION, callName(call), true, file, nth, 0, std::move(action)});
}

// The kind is compared as text with callName()'s result, so it must be spelt the same way
// ("openIn"). Another spelling matches no call, and allFired() then stays false.
void FaultyFileSystem::fail(const std::string& kind, int nth, int error) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back({FAIL, kind, false, "", nth, error, nullptr});
}

void FaultyFileSystem::exitAt(const std::string& kind, int nth, int status) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back({EXIT, kind, false, "", nth, status, nullptr});
}

void FaultyFileSystem::before(const std::string& kind, int nth, std::function<void()> action) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back({ACTION, kind, false, "", nth, 0, std::move(action)});
}

// The run-wide numbers start again at 1. handles_ and resolved_ stay, so a handle opened before
// the reset still counts for its file.
void FaultyFileSystem::reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.clear();
  calls_.clear();
  seen_.clear();
}

std::vector<std::string> FaultyFileSystem::calls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.first);
  return out;
}

std::vector<std::string> FaultyFileSystem::callsOf(const std::vector<std::string>& kinds) const {
  std::vector<std::string> out;
  // calls() takes the mutex itself. Holding it here too would deadlock, as std::mutex is not
  // recursive.
  for (const std::string& c : calls()) {
    for (const std::string& k : kinds) {
      if (c == k) out.push_back(c);
    }
  }
  return out;
}

// Goes by the first file recorded with each call. A rename is therefore listed under the name it
// moves from, though a fault can match it by either name.
std::vector<std::string> FaultyFileSystem::callsOn(const std::string& file) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (about(c.second, file)) out.push_back(c.first);
  }
  return out;
}

std::vector<std::string> FaultyFileSystem::callsAbout(const std::vector<std::string>& files) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    for (const std::string& file : files) {
      if (about(c.second, file)) {
        out.push_back(file + " " + c.first);
        // One entry per call: the first of files that matches gets it.
        break;
      }
    }
  }
  return out;
}

int FaultyFileSystem::count(const std::string& kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Looks the kind up with find, as operator[] would insert an entry and cannot be used on a const
  // map.
  auto it = seen_.find(kind);
  return it == seen_.end() ? 0 : it->second;
}

bool FaultyFileSystem::allFired() const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const Fault& f : faults_) {
    if (!f.fired) return false;
  }
  return true;
}

std::string FaultyFileSystem::fileOf(Handle file) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = handles_.find(file);
  return it == handles_.end() ? std::string() : it->second;
}

void FaultyFileSystem::opened(Handle file, const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Overwrites what an earlier file left there, since the system gives out the same handle value
  // again after a close.
  handles_[file] = name;
}

int FaultyFileSystem::enter(Call call, std::vector<std::string> files) {
  const char* kind = callName(call);
  std::vector<std::function<void()>> actions;
  int error = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Recorded before any fault is considered, so a call made to fail is in the record too.
    calls_.push_back({kind, files.empty() ? std::string() : files[0]});
    const int n = ++seen_[kind];
    for (Fault& f : faults_) {
      if (f.kind != kind) continue;
      int at = n;
      // A keyed fault counts for itself, from the moment it was set. With nth 2 on body.cat and
      // writes to body.cat, body.xpr, body.cat, seen goes 1, 1, 2 and the fault fires at the run's
      // third write. A call that names no file, such as list, matches no keyed fault.
      if (f.keyed) {
        bool mine = false;
        for (const std::string& name : files) mine = mine || about(name, f.file);
        if (!mine) continue;
        at = ++f.seen;
      }
      if (f.nth != 0 && f.nth != at) continue;
      if (f.what == ACTION) {
        // An action runs once, even with nth 0: it is moved out at its first match, and the null
        // left behind marks it as spent.
        if (!f.action) continue;
        f.fired = true;
        actions.push_back(std::move(f.action));
        f.action = nullptr;
        continue;
      }
      // The fault set first decides the error. Another due at the same call has counted it but is
      // not marked as fired.
      if (error != 0) continue;
      f.fired = true;
      if (f.what == EXIT) {
        // _exit does not flush stdio, so output still buffered would be lost.
        fflush(nullptr);
        _exit(f.value);
      }
      error = f.value;
    }
  }
  // Run after the lock is released, so that an action may call this file system itself without
  // deadlock. They also run when the call is about to fail.
  for (auto& action : actions) action();
  return error;
}

// Each call: the fault where one is set, else the real call.
#define CALL(call, files, real)               \
  do {                                        \
    if (int e = enter(call, files)) return e; \
    return real;                              \
  } while (0)

int FaultyFileSystem::open(const std::string& name, Handle* file) {
  if (int e = enter(Call::Open, {leafOf(name)})) return e;
  int e = target()->open(name, file);
  // The handle is noted only on success, when the real call has set it.
  if (e == 0) opened(*file, leafOf(name));
  return e;
}
int FaultyFileSystem::openIn(const Folder& folder, const std::string& leaf, bool forWrite,
                             Handle* file) {
  if (int e = enter(Call::OpenIn, {leaf})) return e;
  int e = target()->openIn(folder, leaf, forWrite, file);
  if (e == 0) opened(*file, leaf);
  return e;
}
int FaultyFileSystem::create(const Folder& folder, const std::string& leaf,
                             const FileAccess& access, Handle* file) {
  if (int e = enter(Call::Create, {leaf})) return e;
  int e = target()->create(folder, leaf, access, file);
  if (e == 0) opened(*file, leaf);
  return e;
}
int FaultyFileSystem::createUnnamed(const Folder& folder, Handle* file) {
  std::string image;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The file has no name yet, so it is charged to the leaf this thread resolved last; resolve()
    // must have come first on the same thread. If it did not, the name is empty.
    image = resolved_[std::this_thread::get_id()];
  }
  if (int e = enter(Call::CreateUnnamed, {image})) return e;
  int e = target()->createUnnamed(folder, file);
  if (e == 0) opened(*file, image);
  return e;
}
int FaultyFileSystem::nameUnnamed(Handle file, const Folder& folder, const std::string& leaf) {
  // The vector is spelt out in parentheses because the preprocessor would split a bare {a, b} at
  // its comma. Both names are given, so a fault on either one matches.
  CALL(Call::NameUnnamed, (std::vector<std::string>{fileOf(file), leaf}),
       target()->nameUnnamed(file, folder, leaf));
}
int FaultyFileSystem::read(Handle file, void* data, size_t size, size_t* got) {
  CALL(Call::Read, {fileOf(file)}, target()->read(file, data, size, got));
}
int FaultyFileSystem::readAt(Handle file, uint64_t offset, void* data, size_t size, size_t* got) {
  CALL(Call::ReadAt, {fileOf(file)}, target()->readAt(file, offset, data, size, got));
}
int FaultyFileSystem::write(Handle file, const void* data, size_t size, size_t* put) {
  CALL(Call::Write, {fileOf(file)}, target()->write(file, data, size, put));
}
int FaultyFileSystem::flush(Handle file) {
  CALL(Call::Flush, {fileOf(file)}, target()->flush(file));
}
int FaultyFileSystem::startWriteBack(Handle file, uint64_t offset, uint64_t size) {
  CALL(Call::StartWriteBack, {fileOf(file)}, target()->startWriteBack(file, offset, size));
}
int FaultyFileSystem::close(Handle file) {
  // A close that fails still lets the handle go, as the systems' do.
  const std::string name = fileOf(file);
  int e = enter(Call::Close, {name});
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Erased before the real close: once that returns, another thread may be given the same handle
    // value, and a later erase would drop the new file's name.
    handles_.erase(file);
  }
  int real = target()->close(file);
  // The planned error wins over the real one.
  return e ? e : real;
}
int FaultyFileSystem::stat(const std::string& name, FileInfo* info) {
  CALL(Call::Stat, {leafOf(name)}, target()->stat(name, info));
}
int FaultyFileSystem::statOpen(Handle file, FileInfo* info) {
  CALL(Call::StatOpen, {fileOf(file)}, target()->statOpen(file, info));
}
int FaultyFileSystem::statIn(const Folder& folder, const std::string& leaf, FileInfo* info) {
  CALL(Call::StatIn, {leaf}, target()->statIn(folder, leaf, info));
}
int FaultyFileSystem::resolve(const std::string& name, Folder* folder, std::string* leaf,
                              std::string* path) {
  if (int e = enter(Call::Resolve, {leafOf(name)})) return e;
  int e = target()->resolve(name, folder, leaf, path);
  if (e == 0) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Kept per thread, so that two saves running side by side do not take each other's image in
    // createUnnamed().
    resolved_[std::this_thread::get_id()] = *leaf;
  }
  return e;
}
int FaultyFileSystem::currentFolder(std::string* path) {
  // No file is named here, nor in list and flushFolder, so only faults set by kind and number can
  // hit them.
  CALL(Call::CurrentFolder, {}, target()->currentFolder(path));
}
int FaultyFileSystem::list(const Folder& folder, std::vector<std::string>* names) {
  CALL(Call::List, {}, target()->list(folder, names));
}
int FaultyFileSystem::rename(const Folder& folder, const std::string& from, const std::string& to) {
  CALL(Call::Rename, (std::vector<std::string>{from, to}), target()->rename(folder, from, to));
}
int FaultyFileSystem::link(const Folder& folder, const std::string& from, const std::string& to) {
  CALL(Call::Link, (std::vector<std::string>{from, to}), target()->link(folder, from, to));
}
int FaultyFileSystem::unlink(const Folder& folder, const std::string& leaf) {
  CALL(Call::Unlink, {leaf}, target()->unlink(folder, leaf));
}
int FaultyFileSystem::flushFolder(const Folder& folder) {
  CALL(Call::FlushFolder, {}, target()->flushFolder(folder));
}
int FaultyFileSystem::flushFileSystem(Handle file) {
  CALL(Call::FlushFileSystem, {fileOf(file)}, target()->flushFileSystem(file));
}
int FaultyFileSystem::lock(Handle file) { CALL(Call::Lock, {fileOf(file)}, target()->lock(file)); }
int FaultyFileSystem::getAccess(Handle file, FileAccess* access) {
  CALL(Call::GetAccess, {fileOf(file)}, target()->getAccess(file, access));
}
int FaultyFileSystem::setOwner(Handle file, const FileAccess& access) {
  CALL(Call::SetOwner, {fileOf(file)}, target()->setOwner(file, access));
}
int FaultyFileSystem::setAccess(Handle file, const FileAccess& access) {
  CALL(Call::SetAccess, {fileOf(file)}, target()->setAccess(file, access));
}
