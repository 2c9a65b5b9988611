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
bool missing(const IoStatus& s) { return s.result == IO_CANNOT_OPEN && s.error == ENOENT; }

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

int writeAll(FileSystem* fs, Handle h, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    size_t put = 0;
    const size_t want = std::min(text.size() - done, size_t(1) << 20);
    const int e = fs->write(h, text.data() + done, want, &put);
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

// A picture where there was none. Written without a name and named once
// complete, so that it appears whole or not at all; where the system has
// no unnamed files, made empty and replaced.
IoStatus writeNew(FileSystem* fs, const std::string& name, const std::string& text,
                  const std::string& accessOf) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : name.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  Folder folder;
  int e = openFolder(fs, dir, &folder);
  if (e != 0) return failed(IO_CANNOT_OPEN, e);
  struct Closer {
    FileSystem* fs;
    Folder* folder;
    ~Closer() { fs->closeFolder(folder); }
  } closer{fs, &folder};
  const FileAccess access = accessOfDrawing(fs, accessOf);
  Handle h = NO_HANDLE;
  e = fs->createUnnamed(folder, &h);
  if (e == 0) {
    e = writeAll(fs, h, text);
    if (e == 0) e = fs->setAccess(h, access);
    if (e == 0) e = fs->flush(h);
    if (e == 0) e = fs->nameUnnamed(h, folder, leaf);
    const int closed = fs->close(h);
    if (e == EEXIST) return failed(IO_WRITE_FAILED, NEW_NAME_TAKEN);
    if (e == 0 && closed != 0) e = closed;
    if (e != 0) {
      // A name given and then a failed close: what it holds is not sure.
      fs->unlink(folder, leaf);
      return failed(IO_WRITE_FAILED, e);
    }
    if (folder.readable) (void)fs->flushFolder(folder);
    return IoStatus();
  }
  if (!noUnnamedFiles(e)) return failed(IO_CANNOT_OPEN, e);
  e = fs->create(folder, leaf, access, &h);
  if (e == EEXIST) return failed(IO_WRITE_FAILED, NEW_NAME_TAKEN);
  if (e != 0) return failed(IO_CANNOT_OPEN, e);
  e = fs->setAccess(h, access);
  const int closed = fs->close(h);
  if (e == 0) e = closed;
  IoStatus s =
      e == 0 ? replaceFile(fs, name, reinterpret_cast<const uint8_t*>(text.data()), text.size())
             : failed(IO_WRITE_FAILED, e);
  if (s.result == IO_NOT_DURABLE) s = IoStatus();
  // The empty file was this run's: a failed picture leaves nothing.
  if (!s.ok()) fs->unlink(folder, leaf);
  return s;
}

}  // namespace

IoStatus writeEditPicture(FileSystem* fs, const std::string& fileName, const std::string& text,
                          const std::string& accessOf) {
  fs = orReal(fs);
  // What a run killed as its replacement took the name left.
  removeStaleTemporaries(fs, fileName);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
  for (int attempt = 0; attempt < 2; ++attempt) {
    IoStatus s = replaceFile(fs, fileName, data, text.size());
    // Replaced, but its folder's flush failed: the picture is not the
    // model, and the next run draws it again.
    if (s.result == IO_NOT_DURABLE) return IoStatus();
    if (!missing(s)) return s;
    s = writeNew(fs, fileName, text, accessOf);
    if (!(s.result == IO_WRITE_FAILED && s.error == NEW_NAME_TAKEN)) return s;
  }
  return failed(IO_WRITE_FAILED, EEXIST);
}
