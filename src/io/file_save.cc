// The save: an image is only ever replaced whole, through a temporary
// file beside it, with its backup given its name before the image changes.
#include "io/file_save.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "io/file_steps.h"
#include "io/temp_name.h"

using namespace file_steps;

namespace {

const int NAME_ATTEMPTS = 100;
// How many times a rename that an open file holds off is tried: for up to
// two seconds, as long as another run's read ahead of its lock or a check
// run's read of an image may hold it open.
const int RENAME_ATTEMPTS = 100;

// The refusals of a link by a file system without hard links (FAT, some
// network shares, or a link count at its limit): a backup is then a copy.
bool noHardLinks(int error) {
  return error == EPERM || error == EXDEV || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EMLINK || error == ENOSYS;
}

int writeFully(FileSystem* fs, Handle file, const uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = size - done;
    if (want > WRITE_CHUNK) want = WRITE_CHUNK;
    size_t n = 0;
    int e = fs->write(file, data + done, static_cast<size_t>(want), &n);
    if (e == EINTR) continue;
    if (e != 0) return e;
    if (n == 0) return EIO;
    done += n;
  }
  return 0;
}

// A temporary file beside the image. Where the system offers unnamed files
// the content is written before the file has a name, so a run killed while
// writing leaves nothing behind; it gets its name just before the rename.
// Elsewhere it is named from the start, for a later save under the model's
// lock to remove should the run be killed. Until release(), the end of its
// scope closes it and removes its name, so that no failed save leaves it.
struct TempFile {
  FileSystem* fs;
  const Folder& folder;
  const std::string& leaf;
  Handle handle = NO_HANDLE;
  bool named = false;
  std::string name;

  TempFile(FileSystem* f, const Folder& in, const std::string& image)
      : fs(f), folder(in), leaf(image) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (handle != NO_HANDLE) fs->close(handle);
    if (named) fs->unlink(folder, name);
  }

  int create(const FileAccess& access) {
    if (fs->createUnnamed(folder, &handle) == 0) return 0;
    handle = NO_HANDLE;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
      std::string candidate = makeTempName(leaf);
      // Room for the name before the file exists: once it does, taking the
      // name must not fail.
      name.reserve(candidate.size());
      int e = fs->create(folder, candidate, access, &handle);
      if (e == 0) {
        name.swap(candidate);
        named = true;
        return 0;
      }
      handle = NO_HANDLE;
      if (e != EEXIST) return e;
    }
    return IO_NO_TEMP_NAME;
  }

  // Gives an unnamed file its name beside the image.
  int giveName() {
    for (int attempt = 0; !named && attempt < NAME_ATTEMPTS; ++attempt) {
      std::string candidate = makeTempName(leaf);
      int e = fs->nameUnnamed(handle, folder, candidate);
      if (e == 0) {
        name.swap(candidate);
        named = true;
      } else if (e != EEXIST) {
        return e;
      }
    }
    return named ? 0 : IO_NO_TEMP_NAME;
  }

  int close() {
    Handle h = handle;
    handle = NO_HANDLE;
    return fs->close(h);
  }

  // Once renamed over its target the name is not a temporary's any more.
  void release() { named = false; }
};

// Gives the file from a second name of the kind given beside the image.
int linkAsTemp(FileSystem* fs, const Folder& folder, const std::string& from,
               const std::string& leaf, TempKind kind, std::string* name) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string candidate = makeTempName(leaf, kind);
    int e = fs->link(folder, from, candidate);
    if (e == 0) {
      name->swap(candidate);
      return 0;
    }
    if (e != EEXIST) return e;
  }
  return IO_NO_TEMP_NAME;
}

// Copies the image, as it is now, to a flushed and named temporary file
// beside it with the image's access rules: the backup where the file system
// has no hard links. The file copied must be the one checked (image).
IoStatus copyImage(FileSystem* fs, const Place& place, const FileInfo& image,
                   const FileAccess& access, TempFile* copy) {
  OpenFile from(fs);
  FileInfo now;
  int e = fs->openIn(place.folder, place.leaf, false, &from.handle);
  if (e == 0) e = fs->statOpen(from.handle, &now);
  if (e != 0) return status(IoResult::WRITE_FAILED, e);
  if (now.device != image.device || now.file != image.file) {
    return status(IoResult::CHANGED, IO_CHANGED_SINCE_READ);
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[WRITE_CHUNK]);
  if (!buffer) return status(IoResult::WRITE_FAILED, ENOMEM);
  if ((e = copy->create(access)) != 0) return status(IoResult::WRITE_FAILED, e);
  (void)fs->setOwner(copy->handle, access);
  uint64_t copied = 0;
  for (;;) {
    uint64_t n = 0;
    if ((e = readFully(fs, from.handle, buffer.get(), WRITE_CHUNK, &n)) != 0) break;
    if (n == 0) break;
    if ((e = writeFully(fs, copy->handle, buffer.get(), n)) != 0) break;
    copied += n;
  }
  if (e == 0 && copied != image.size) return status(IoResult::CHANGED, IO_CHANGED_SINCE_READ);
  if (e == 0) e = fs->setAccess(copy->handle, access);
  if (e == 0) e = fs->flush(copy->handle);
  if (e == 0) e = copy->giveName();
  if (e == 0) e = copy->close();
  return e == 0 ? status(IoResult::OK) : status(IoResult::WRITE_FAILED, e);
}

// The image's old content under the name IMAGE.bak, given before the new
// content takes the image's name. Until finish(), the end of its scope
// undoes it: the older backup gets the .bak name back, and no temporary
// name is left. A kill skips the undo; then the older backup, held aside
// under a name that says so, gets its name back from the next save under
// the model's lock where the .bak name is free (removeStaleTemporaries).
struct Backup {
  FileSystem* fs;
  const Place& place;
  std::string bak;
  std::string fresh;        // the new backup's temporary name, until its rename
  std::string older;        // the older backup's name aside
  bool olderMoved = false;  // it was renamed aside: the .bak name was free
  bool placed = false;      // the new backup holds the .bak name

  Backup(FileSystem* f, const Place& p) : fs(f), place(p), bak(p.leaf + ".bak") {}
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup() {
    const Folder& dir = place.folder;
    if (!fresh.empty()) fs->unlink(dir, fresh);
    if (!older.empty() && (placed || olderMoved)) {
      fs->rename(dir, older, bak);
    } else if (!older.empty()) {
      fs->unlink(dir, older);
    } else if (placed) {
      fs->unlink(dir, bak);
    }
  }

  IoStatus make(const FileInfo& image, const FileAccess& access) {
    const Folder& dir = place.folder;
    const std::string bakPath = place.path + ".bak";
    // The old file itself becomes the backup: no copy, whatever its size.
    int e = linkAsTemp(fs, dir, place.leaf, place.leaf, TEMP_FILE, &fresh);
    if (e == 0) {
      FileInfo linked;
      if ((e = fs->statIn(dir, fresh, &linked)) != 0) return status(IoResult::WRITE_FAILED, e);
      if (linked.device != image.device || linked.file != image.file) {
        return status(IoResult::CHANGED, IO_CHANGED_SINCE_READ);
      }
    } else if (noHardLinks(e)) {
      TempFile copy(fs, dir, place.leaf);
      IoStatus copied = copyImage(fs, place, image, access, &copy);
      if (!copied.ok()) return copied;
      fresh = copy.name;
      copy.release();
    } else {
      return status(IoResult::WRITE_FAILED, e);
    }
    // An older backup stays under a second name until the image is
    // replaced, to be put back if it is not.
    FileInfo old;
    e = fs->statIn(dir, bak, &old);
    if (e == 0) {
      if (old.kind == FileInfo::FOLDER) return status(IoResult::WRITE_FAILED, EISDIR, bakPath);
      e = linkAsTemp(fs, dir, bak, place.leaf, TEMP_ASIDE, &older);
      if (e != 0 && !noHardLinks(e)) return status(IoResult::WRITE_FAILED, e, bakPath);
      if (e != 0) {
        older = makeTempName(place.leaf, TEMP_ASIDE);
        if ((e = fs->rename(dir, bak, older)) != 0) {
          older.clear();
          return status(IoResult::WRITE_FAILED, e, bakPath);
        }
        olderMoved = true;
      }
    } else if (e != ENOENT) {
      return status(IoResult::WRITE_FAILED, e, bakPath);
    }
    if ((e = fs->rename(dir, fresh, bak)) != 0) return status(IoResult::WRITE_FAILED, e, bakPath);
    // A run killed between its two renames left the .bak a second name of
    // the image; a rename between two names of one file leaves both.
    fs->unlink(dir, fresh);
    fresh.clear();
    placed = true;
    return status(IoResult::OK);
  }

  // The image is replaced: the older backup goes.
  void finish() {
    std::string aside;
    aside.swap(older);
    placed = false;
    if (!aside.empty()) fs->unlink(place.folder, aside);
  }
};

}  // namespace

void settleFreedRoom(FileSystem* fs, const std::string& name) {
  fs = orReal(fs);
  OpenFile file(fs);
  if (fs->open(name, &file.handle) == 0) {
    (void)fs->flushFileSystem(file.handle);
  } else {
    file.handle = NO_HANDLE;
  }
}

namespace {

// A rename would replace even a read-only file, so the save asks for write
// access to the file itself first; opening it so leaves it untouched. Root
// opens any file, so a file without a single write bit is refused too.
int checkWritable(FileSystem* fs, const Place& place, FileInfo* image, FileAccess* access) {
  OpenFile check(fs);
  int e = fs->openIn(place.folder, place.leaf, true, &check.handle);
  if (e == 0) e = fs->statOpen(check.handle, image);
  if (e == 0) e = kindError(*image);
  if (e == 0 && !image->writable) e = EACCES;
  if (e == 0) e = fs->getAccess(check.handle, access);
  return e;
}

// The image as a save takes it: writable, and still as stamp says where
// the stamp is known.
IoStatus takeImage(FileSystem* fs, const Place& place, const FileStamp* stamp, FileInfo* image,
                   FileAccess* access) {
  const int e = checkWritable(fs, place, image, access);
  if (e != 0) return status(IoResult::CANNOT_OPEN, e);
  if (stamp && stamp->known && (stamp->changed || !sameState(*stamp, stampOf(*image)))) {
    return status(IoResult::CHANGED, IO_CHANGED_SINCE_READ);
  }
  return status(IoResult::OK);
}

bool sameAccess(const FileAccess& a, const FileAccess& b) {
  return a.mode == b.mode && a.owner == b.owner && a.group == b.group && a.hasAcl == b.hasAcl &&
         a.acl == b.acl && a.attributes == b.attributes;
}

}  // namespace

// What a replacement written beside its file holds on to until it takes
// the file's place: the file's place, what it was, and the temporary file.
struct PreparedReplacement::State {
  explicit State(FileSystem* f) : fs(f), place(f), temp(f, place.folder, place.leaf) {}
  FileSystem* fs;
  Place place;
  FileInfo image;
  FileAccess access;
  TempFile temp;
  uint64_t written = 0;     // the content's bytes so far
  uint64_t sent = 0;        // how many of them were sent on their way to the disk
  bool flushed = false;     // the content is whole, with its access rules, and on disk
  bool durableName = true;  // the rename is flushed too
};

PreparedReplacement::PreparedReplacement() = default;
PreparedReplacement::~PreparedReplacement() = default;

// replaceFile's first half: the new content in a temporary file beside the
// image, flushed, under no name yet where the system has unnamed files.
IoStatus PreparedReplacement::prepare(FileSystem* fs, const std::string& name, const uint8_t* data,
                                      uint64_t size, const FileStamp* stamp, State* r) {
  IoStatus begun = begin(fs, name, stamp, r);
  if (!begun.ok()) return begun;
  int e = add(r, data, size, false);
  if (e == 0) e = endContent(r);
  if (e != 0) return status(IoResult::WRITE_FAILED, e);
  return status(IoResult::OK);
}

// The file taken and the temporary made, without content yet.
IoStatus PreparedReplacement::begin(FileSystem* fs, const std::string& name, const FileStamp* stamp,
                                    State* r) {
  // Replace the file a symbolic link points to, not the link.
  Place& place = r->place;
  int e = place.resolve(name);
  if (e != 0) return status(IoResult::CANNOT_OPEN, e);

  FileAccess& access = r->access;
  IoStatus taken = takeImage(fs, place, stamp, &r->image, &access);
  if (!taken.ok()) return taken;

  TempFile& temp = r->temp;
  if ((e = temp.create(access)) != 0) return status(IoResult::CANNOT_OPEN, e);
  // The owner before the content, the mode after the last write, which
  // would clear set-id bits, and after the ACL, whose mask is the mode's
  // group bits.
  (void)fs->setOwner(temp.handle, access);
  return status(IoResult::OK);
}

// The next piece of the content; where more is still to be made, sent on
// its way to the disk meanwhile (only a hint: its failure fails nothing).
int PreparedReplacement::add(State* r, const uint8_t* data, uint64_t size, bool startWriteBack) {
  const int e = writeFully(r->fs, r->temp.handle, data, size);
  if (e != 0) return e;
  r->written += size;
  if (startWriteBack && r->written - r->sent >= WRITE_BACK_STRETCH) {
    (void)r->fs->startWriteBack(r->temp.handle, r->sent, r->written - r->sent);
    r->sent = r->written;
  }
  return 0;
}

// The content whole: its access rules, then on disk.
int PreparedReplacement::endContent(State* r) {
  int e = r->fs->setAccess(r->temp.handle, r->access);
  if (e == 0) e = r->fs->flush(r->temp.handle);
  if (e == 0) r->flushed = true;
  return e;
}

IoStatus beginReplacement(FileSystem* fs, const std::string& name, PreparedReplacement* out,
                          bool durableName) {
  fs = orReal(fs);
  out->state_.reset();
  std::unique_ptr<PreparedReplacement::State> r(new PreparedReplacement::State(fs));
  r->durableName = durableName;
  IoStatus begun = PreparedReplacement::begin(fs, name, nullptr, r.get());
  if (begun.ok()) out->state_ = std::move(r);
  return begun;
}

IoStatus addToReplacement(PreparedReplacement* prepared, const uint8_t* data, uint64_t size) {
  if (!prepared->state_) return status(IoResult::WRITE_FAILED, EINVAL);
  const int e = PreparedReplacement::add(prepared->state_.get(), data, size, true);
  if (e == 0) return status(IoResult::OK);
  prepared->state_.reset();
  return status(IoResult::WRITE_FAILED, e);
}

IoStatus prepareReplacement(FileSystem* fs, const std::string& name, const uint8_t* data,
                            uint64_t size, const FileStamp* stamp, PreparedReplacement* out) {
  fs = orReal(fs);
  out->state_.reset();
  std::unique_ptr<PreparedReplacement::State> r(new PreparedReplacement::State(fs));
  IoStatus prepared = PreparedReplacement::prepare(fs, name, data, size, stamp, r.get());
  if (prepared.ok()) out->state_ = std::move(r);
  return prepared;
}

IoStatus replaceFile(FileSystem* fs, const std::string& name, const uint8_t* data, uint64_t size,
                     FileStamp* stamp, std::string* backup, FileLock* lock) {
  fs = orReal(fs);
  if (backup) backup->clear();
  PreparedReplacement::State r(fs);
  IoStatus prepared = PreparedReplacement::prepare(fs, name, data, size, stamp, &r);
  if (!prepared.ok()) return prepared;
  return PreparedReplacement::commit(&r, stamp, backup, lock);
}

IoStatus commitReplacement(PreparedReplacement* prepared, FileStamp* stamp, std::string* backup,
                           FileLock* lock) {
  if (backup) backup->clear();
  std::unique_ptr<PreparedReplacement::State> r = std::move(prepared->state_);
  if (!r) return status(IoResult::WRITE_FAILED, EINVAL);
  // The file may have changed since the replacement was written: it is
  // taken as replaceFile would take it now, its write access and its
  // access rules too, which a change of mode alone leaves its stamp without.
  FileSystem* fs = r->fs;
  FileInfo now;
  FileAccess access;
  IoStatus taken = takeImage(fs, r->place, stamp, &now, &access);
  if (!taken.ok()) return taken;
  if (!sameAccess(access, r->access)) {
    (void)fs->setOwner(r->temp.handle, access);
    r->access = std::move(access);
    r->flushed = false;
  }
  if (!r->flushed) {
    const int e = PreparedReplacement::endContent(r.get());
    if (e != 0) return status(IoResult::WRITE_FAILED, e);
  }
  r->image = now;
  return PreparedReplacement::commit(r.get(), stamp, backup, lock);
}

// replaceFile's second half: the temporary file takes the image's place.
IoStatus PreparedReplacement::commit(State* r, FileStamp* stamp, std::string* backup,
                                     FileLock* lock) {
  FileSystem* fs = r->fs;
  Place& place = r->place;
  const Folder& dir = place.folder;
  const FileInfo& image = r->image;
  TempFile& temp = r->temp;
  const bool moveLock =
      lock && lock->held() && lock->device_ == image.device && lock->file_ == image.file;
  int e = temp.giveName();
  // The replacement is locked before it takes the image's name, so that no
  // other run finds it unlocked; its handle then keeps the lock.
  if (e == 0 && moveLock) e = fs->lock(temp.handle);
  if (e != 0) return status(IoResult::WRITE_FAILED, e);

  // Make a rename durable: the folder's flush, or where the folder cannot be
  // read (write and search rights only) that of its file system.
  auto flushRenames = [&] {
    return dir.readable ? fs->flushFolder(dir) : fs->flushFileSystem(temp.handle);
  };
  // The backup's name is on disk before the image changes, so that after a
  // power loss too a new image has its backup.
  Backup previous(fs, place);
  std::string backupPath = backup ? place.path + ".bak" : std::string();
  if (backup) {
    IoStatus made = previous.make(image, r->access);
    if (!made.ok()) return made;
    if ((e = flushRenames()) != 0) return status(IoResult::WRITE_FAILED, e);
  }
  e = fs->rename(dir, temp.name, place.leaf);
  // Where a file that is open cannot be replaced (Windows), another
  // program that has the image open holds the rename off: another run
  // reading it ahead of its lock, a check run, a waiting run's open for its
  // next try. It is tried again while it is refused so, for either image.
  // Where the refusal is this run's own lock, the old lock goes just
  // before the rename: a run that takes it meanwhile finds, once it has
  // loaded, that its lock is not on the image, and waits again.
  for (int attempt = 0; (e == EACCES || e == EBUSY) && attempt < RENAME_ATTEMPTS; ++attempt) {
    if (moveLock) lock->release();
    if (attempt > 0 || !moveLock) std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    e = fs->rename(dir, temp.name, place.leaf);
  }
  if (e != 0) {
    if (moveLock) lock->release();  // this run's end: it holds nothing now
    return status(IoResult::WRITE_FAILED, e);
  }
  temp.release();
  // From here on the image is the new one: what fails now (out of memory
  // in a system call's names, say) can only leave it less sure to survive
  // a power loss.
  int flushed = 0;
  try {
    if (backup) {
      previous.finish();
      backup->swap(backupPath);
    }
    if (r->durableName) flushed = flushRenames();
  } catch (const std::bad_alloc&) {
    flushed = ENOMEM;
  }

  // Taken afresh by name, as the next save will see it; else by the handle.
  FileInfo replaced;
  bool identified = false;
  try {
    identified = fs->statIn(dir, place.leaf, &replaced) == 0;
  } catch (const std::bad_alloc&) {
  }
  if (!identified) identified = fs->statOpen(temp.handle, &replaced) == 0;
  if (stamp && identified) *stamp = stampOf(replaced);
  if (moveLock) {
    lock->release();
    if (identified) {
      lock->handle_ = temp.handle;
      lock->device_ = replaced.device;
      lock->file_ = replaced.file;
      temp.handle = NO_HANDLE;
    }
  }
  return flushed == 0 ? status(IoResult::OK) : status(IoResult::NOT_DURABLE, flushed);
}
