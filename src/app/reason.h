// The system's reason for a failed open, read or write (an errno value or
// one of the file layer's own), in the same words on every system: -d's
// lines and the picture's failure line say it alike.
#ifndef VXMEND_APP_REASON_H_
#define VXMEND_APP_REASON_H_

#include <string>

std::string reasonOf(int error);

// The reason, or where it is about another file than the one failing (a
// backup beside the image), that file and its reason.
std::string reasonOf(int error, const std::string& file);

#endif  // VXMEND_APP_REASON_H_
