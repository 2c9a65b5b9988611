#include "io/stale_temporaries.h"

#include <cerrno>
#include <string>

#include "io/file_steps.h"
#include "io/temp_name.h"

using namespace file_steps;

void removeStaleTemporaries(FileSystem* fs, const std::string& name,
                            std::vector<std::string>* leftAlone) {
  fs = orReal(fs);
  Place place(fs);
  std::vector<std::string> names;
  if (place.resolve(name) != 0 || fs->list(place.folder, &names) != 0) return;
  const std::string bak = place.leaf + ".bak";
  FileInfo info, image;
  const int bakLooked = fs->statIn(place.folder, bak, &info);
  bool bakTaken = bakLooked != ENOENT;
  // A save killed after its backup took the .bak name, before its image
  // was replaced, left the .bak a second name of the image itself: the
  // older backup held aside is the backup still.
  bool bakIsImage = bakLooked == 0 && info.kind == FileInfo::REGULAR &&
                    fs->statIn(place.folder, place.leaf, &image) == 0 &&
                    image.device == info.device && image.file == info.file;
  const std::string folderPath = place.path.substr(0, place.path.size() - place.leaf.size());
  for (const std::string& n : names) {
    const TempKind kind = tempKindOf(n, place.leaf);
    if (kind == TEMP_NONE) continue;
    // Only the files a save makes: what else has such a name is the
    // user's, whatever it is.
    if (fs->statIn(place.folder, n, &info) != 0) continue;
    if (info.kind != FileInfo::REGULAR) {
      if (leftAlone) leftAlone->push_back(folderPath + n);
      continue;
    }
    if (kind == TEMP_ASIDE && (!bakTaken || bakIsImage)) {
      // The .bak that is a second name of the image moves out of the way
      // first, to a temporary's name: where an open file cannot be
      // replaced or its name removed at once (Windows), the model's lock
      // holds the image under that name too. Its content is the image's.
      std::string second;
      if (bakIsImage) {
        second = makeTempName(place.leaf);
        if (fs->rename(place.folder, bak, second) == 0) {
          bakTaken = false;
        } else {
          second.clear();
        }
      }
      if (!bakTaken && fs->rename(place.folder, n, bak) == 0) {
        bakTaken = true;
        bakIsImage = false;
        if (!second.empty()) fs->unlink(place.folder, second);
        continue;
      }
      if (!second.empty() && fs->rename(place.folder, second, bak) == 0) bakTaken = true;
      // Kept for a later run while it is the only backup.
      continue;
    }
    fs->unlink(place.folder, n);
  }
}
