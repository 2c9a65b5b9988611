#include "app/reason.h"

#include <cerrno>
#include <cstring>

#include "io/file_system.h"

std::string reasonOf(int error) {
  switch (error) {
    case 0: return "the system gave no reason";
    case IO_NOT_REGULAR: return "it is not a regular file (a device or a pipe)";
    case IO_CHANGED_SINCE_READ: return "another program changed it since it was read";
    case IO_NO_TEMP_NAME: return "every name tried for a temporary file beside it was taken";
    case ENOLCK:
    case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS: return "the file system does not support it";
    case ENOENT: return "not found (no such file or folder)";
    case EISDIR: return "it is a folder, not a file";
    case ENOTDIR: return "a part of its path is not a folder";
    case EACCES:
    case EPERM: return "no permission";
    case EROFS: return "the file system is read-only";
    case ENOSPC: return "the disk is full";
    case EFBIG: return "the file would pass the size limit";
    case ENAMETOOLONG: return "the name is too long";
    case EBUSY: return "the file is in use";
    case ENOMEM: return "not enough memory";
    case EIO: return "an input/output error";
#ifdef EDQUOT
    case EDQUOT: return "the disk quota is used up";
#endif
#ifdef ELOOP
    case ELOOP: return "too many symbolic links";
#endif
    default: return strerror(error);
  }
}

std::string reasonOf(int error, const std::string& file) {
  if (file.empty()) return reasonOf(error);
  if (error == EISDIR) return file + " is a folder";
  return file + ": " + reasonOf(error);
}
