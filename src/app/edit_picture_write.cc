// The picture's file: replaced as the images are, or written new without
// a name and named once whole, so that it is never seen half written.
#include "app/edit_picture.h"

#include <algorithm>
#include <cerrno>

namespace {

IoStatus failed(IoResult result, int error) {
  IoStatus s;
  s.result = result;
  s.error = error;
  return s;
}

// A missing file: replaceFile replaces only one that exists.
bool missing(const IoStatus& s) { return s.result == IoResult::CANNOT_OPEN && s.error == ENOENT; }

// The picture may be read by whoever may read the drawing it shows.
FileAccess accessOfDrawing(FileSystem* fs, const std::string& name) {
  FileAccess access;
  access.mode = 0644;
  Handle h = NO_HANDLE;
  if (fs->open(name, &h) == 0) {
    FileAccess drawing;
    if (fs->getAccess(h, &drawing) == 0 && drawing.mode != 0) access.mode = drawing.mode & 0666;
    fs->close(h);
  }
  return access;
}

int writeAll(FileSystem* fs, Handle h, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t put = 0;
    const size_t want = std::min(size - done, size_t(1) << 20);
    const int e = fs->write(h, data + done, want, &put);
    if (e == EINTR) continue;
    if (e != 0) return e;
    if (put == 0) return EIO;
    done += put;
  }
  return 0;
}

bool noUnnamedFiles(int e) {
  return e == ENOTSUP || e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS;
}

// The folder the picture goes in, held for the calls that make a file in
// it: on POSIX the folder opened (its own "." resolved), on Windows its
// path, which is what the system's calls take there.
int openFolder(FileSystem* fs, const std::string& path, Folder* folder) {
#ifdef _WIN32
  (void)fs;
  folder->path = path;
  folder->readable = true;
  return 0;
#else
  std::string leaf, reached;
  return fs->resolve(path + "/.", folder, &leaf, &reached);
#endif
}

const int NEW_NAME_TAKEN = -100;  // another program made the file meanwhile

// A file name's folder and leaf.
void splitName(const std::string& name, std::string* dir, std::string* leaf) {
  const size_t slash = name.rfind('/');
  *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  *leaf = slash == std::string::npos ? name : name.substr(slash + 1);
}

// A new picture written without a name and named once complete, so that
// it appears whole or not at all.
struct UnnamedPicture {
  FileSystem* fs = nullptr;
  Folder folder;
  bool inFolder = false;  // the folder is open
  std::string leaf;
  FileAccess access;
  Handle handle = NO_HANDLE;
  uint64_t written = 0;
  uint64_t sent = 0;  // sent on its way to the disk

  UnnamedPicture() = default;
  UnnamedPicture(const UnnamedPicture&) = delete;
  UnnamedPicture& operator=(const UnnamedPicture&) = delete;
  ~UnnamedPicture() {
    if (handle != NO_HANDLE) fs->close(handle);
    if (inFolder) fs->closeFolder(&folder);
  }

  // CANNOT_OPEN with the folder's failure (inFolder false) or the unnamed
  // file's (where it is one of noUnnamedFiles, the system has none).
  IoStatus begin(FileSystem* f, const std::string& name, const std::string& accessOf) {
    fs = f;
    std::string dir;
    splitName(name, &dir, &leaf);
    int e = openFolder(fs, dir, &folder);
    if (e != 0) return failed(IoResult::CANNOT_OPEN, e);
    inFolder = true;
    access = accessOfDrawing(fs, accessOf);
    e = fs->createUnnamed(folder, &handle);
    if (e != 0) {
      handle = NO_HANDLE;
      return failed(IoResult::CANNOT_OPEN, e);
    }
    return IoStatus();
  }

  // The next piece, sent on its way to the disk meanwhile (a hint only).
  int add(const char* data, size_t size) {
    const int e = writeAll(fs, handle, data, size);
    if (e != 0) return e;
    written += size;
    if (written - sent >= WRITE_BACK_STRETCH) {
      (void)fs->startWriteBack(handle, sent, written - sent);
      sent = written;
    }
    return 0;
  }

  // Flushed and named; NEW_NAME_TAKEN where another program took the name.
  IoStatus finish() {
    int e = fs->setAccess(handle, access);
    if (e == 0) e = fs->flush(handle);
    if (e == 0) e = fs->nameUnnamed(handle, folder, leaf);
    const bool named = e == 0;
    const int closed = fs->close(handle);
    handle = NO_HANDLE;
    if (e == EEXIST) return failed(IoResult::WRITE_FAILED, NEW_NAME_TAKEN);
    if (e == 0 && closed != 0) e = closed;
    if (e != 0) {
      // A name given and then a failed close: what it holds is not sure.
      if (named) fs->unlink(folder, leaf);
      return failed(IoResult::WRITE_FAILED, e);
    }
    return IoStatus();
  }
};

// A picture where there was none. Written without a name and named once
// complete where asked (tryUnnamed) and the system has unnamed files; else
// made empty and replaced.
IoStatus writeNew(FileSystem* fs, const std::string& name, const std::string& text,
                  const std::string& accessOf, bool tryUnnamed) {
  UnnamedPicture fresh;
  if (tryUnnamed) {
    IoStatus s = fresh.begin(fs, name, accessOf);
    if (s.ok()) {
      const int e = fresh.add(text.data(), text.size());
      return e == 0 ? fresh.finish() : failed(IoResult::WRITE_FAILED, e);
    }
    if (!fresh.inFolder || !noUnnamedFiles(s.error)) return s;
  } else {
    std::string dir;
    splitName(name, &dir, &fresh.leaf);
    fresh.fs = fs;
    const int e = openFolder(fs, dir, &fresh.folder);
    if (e != 0) return failed(IoResult::CANNOT_OPEN, e);
    fresh.inFolder = true;
    fresh.access = accessOfDrawing(fs, accessOf);
  }
  const Folder& folder = fresh.folder;
  const std::string& leaf = fresh.leaf;
  Handle h = NO_HANDLE;
  int e = fs->create(folder, leaf, fresh.access, &h);
  if (e == EEXIST) return failed(IoResult::WRITE_FAILED, NEW_NAME_TAKEN);
  if (e != 0) return failed(IoResult::CANNOT_OPEN, e);
  e = fs->setAccess(h, fresh.access);
  const int closed = fs->close(h);
  if (e == 0) e = closed;
  IoStatus s =
      e == 0 ? replaceFile(fs, name, reinterpret_cast<const uint8_t*>(text.data()), text.size())
             : failed(IoResult::WRITE_FAILED, e);
  if (s.result == IoResult::NOT_DURABLE) s = IoStatus();
  // The empty file was this run's: a failed picture leaves nothing.
  if (!s.ok()) fs->unlink(folder, leaf);
  return s;
}

// The whole text, replacing the picture or making it; knownNew: it was
// missing a moment ago and the system has no unnamed files.
IoStatus writeWhole(FileSystem* fs, const std::string& fileName, const std::string& text,
                    const std::string& accessOf, bool knownNew) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = attempt == 0 && knownNew;
    if (!fresh) {
      IoStatus s = replaceFile(fs, fileName, data, text.size());
      // Replaced, but its folder's flush failed: the picture is not the
      // model, and the next run draws it again.
      if (s.result == IoResult::NOT_DURABLE) return IoStatus();
      if (!missing(s)) return s;
    }
    IoStatus s = writeNew(fs, fileName, text, accessOf, !fresh);
    if (!(s.result == IoResult::WRITE_FAILED && s.error == NEW_NAME_TAKEN)) return s;
  }
  return failed(IoResult::WRITE_FAILED, EEXIST);
}

}  // namespace

struct EditPictureFile::State {
  // How the picture is being written: into the old one's replacement, as a
  // new file without a name, or whole at the end; or its outcome is known.
  enum Way { REPLACE, NEW, WHOLE, ENDED };
  FileSystem* fs = nullptr;
  std::string fileName, accessOf;
  Way way = WHOLE;
  bool knownNew = false;
  std::string kept;  // WHOLE: the pieces so far
  IoStatus ended;
  PreparedReplacement replacement;
  UnnamedPicture fresh;
};

EditPictureFile::EditPictureFile() = default;
EditPictureFile::~EditPictureFile() = default;

void EditPictureFile::begin(FileSystem* fs, const std::string& fileName,
                            const std::string& accessOf) {
  state_.reset(new State);
  State& s = *state_;
  s.fs = fs = orReal(fs);
  s.fileName = fileName;
  s.accessOf = accessOf;
  // What a run killed as its replacement took the name left.
  removeStaleTemporaries(fs, fileName);
  IoStatus r = beginReplacement(fs, fileName, &s.replacement, false);
  if (r.ok()) {
    s.way = State::REPLACE;
    return;
  }
  if (!missing(r)) {
    s.way = State::ENDED;
    s.ended = r;
    return;
  }
  IoStatus n = s.fresh.begin(fs, fileName, accessOf);
  if (n.ok()) {
    s.way = State::NEW;
  } else if (s.fresh.inFolder && noUnnamedFiles(n.error)) {
    s.way = State::WHOLE;
    s.knownNew = true;
  } else {
    s.way = State::ENDED;
    s.ended = n;
  }
}

void EditPictureFile::add(const char* data, size_t size) {
  State& s = *state_;
  if (s.way == State::REPLACE) {
    IoStatus r = addToReplacement(&s.replacement, reinterpret_cast<const uint8_t*>(data), size);
    if (!r.ok()) {
      s.way = State::ENDED;
      s.ended = r;
    }
  } else if (s.way == State::NEW) {
    const int e = s.fresh.add(data, size);
    if (e != 0) {
      s.way = State::ENDED;
      s.ended = failed(IoResult::WRITE_FAILED, e);
    }
  } else if (s.way == State::WHOLE) {
    s.kept.append(data, size);
  }
}

IoStatus EditPictureFile::finish(const std::function<std::string()>& whole) {
  State& s = *state_;
  IoStatus r;
  switch (s.way) {
    case State::ENDED: return s.ended;
    case State::REPLACE:
      r = commitReplacement(&s.replacement, nullptr);
      // Replaced, but its folder's flush failed: the picture is not the
      // model, and the next run draws it again.
      if (r.result == IoResult::NOT_DURABLE) return IoStatus();
      // Removed meanwhile: made anew.
      if (!missing(r)) return r;
      return writeWhole(s.fs, s.fileName, whole(), s.accessOf, false);
    case State::NEW:
      r = s.fresh.finish();
      // Another program made it meanwhile: it is replaced.
      if (!(r.result == IoResult::WRITE_FAILED && r.error == NEW_NAME_TAKEN)) return r;
      return writeWhole(s.fs, s.fileName, whole(), s.accessOf, false);
    case State::WHOLE: break;
  }
  return writeWhole(s.fs, s.fileName, s.kept, s.accessOf, s.knownNew);
}

IoStatus writeEditPicture(FileSystem* fs, const std::string& fileName, const std::string& text,
                          const std::string& accessOf) {
  EditPictureFile file;
  file.begin(fs, fileName, accessOf);
  file.add(text.data(), text.size());
  return file.finish([&] { return text; });
}
