// The clean-up of what killed saves left beside an image.
#ifndef VXMEND_IO_STALE_TEMPORARIES_H_
#define VXMEND_IO_STALE_TEMPORARIES_H_

#include <string>
#include <vector>

#include "io/file_system.h"

// Removes what killed saves left beside the image name refers to: its
// temporary files, and an older backup held aside, which gets the backup's
// name back where that is free, or where the .bak is only a second name of
// the image (a save killed between its backup's rename and the image's).
// Only while the model's lock is held, so that none is another run's. Only
// regular files are touched: a folder, a link, a pipe or a device that has
// such a name is no save's, and its path goes to *leftAlone where given.
// An image that cannot be found leaves nothing to do.
void removeStaleTemporaries(FileSystem* fs, const std::string& name,
                            std::vector<std::string>* leftAlone = nullptr);

#endif  // VXMEND_IO_STALE_TEMPORARIES_H_
