// The numbers and the text of the picture of an edit as its SVG writes
// them: places in tenths of a pixel, coordinates to 7 digits, names
// escaped for XML.
#ifndef VXMEND_APP_EDIT_PICTURE_FORMAT_H_
#define VXMEND_APP_EDIT_PICTURE_FORMAT_H_

#include <cstddef>
#include <cstring>
#include <string>

#include "vxmend.h"

// The elements are written into room made beforehand, a piece at a time:
// a string's append per piece would take most of the picture's time.
template <size_t N>
char* put(char* at, const char (&text)[N]) {
  memcpy(at, text, N - 1);
  return at + N - 1;
}

// Tenths of a pixel, rounded half away from zero. Every place is within
// the page: the rounding cannot overflow.
long long tenthsOf(double value);
// Tenths of a pixel as "123.4", "120" or "-0.3".
char* putTenths(char* at, long long tenths);
// A coordinate in drawing units, to 7 significant digits, as "%.7g" would
// write it; 24 characters at most.
char* putCoordinate(char* at, double scaled);
// "(x, y, z)" in drawing units.
char* putVertex(char* at, const Vertex3& p);
// Text for XML: markup characters escaped, and bytes that are not UTF-8 or
// not allowed in XML (the name is the user's argument) as U+FFFD.
std::string xmlText(const std::string& s);
// value as snprintf writes it with format.
std::string svgNumber(const char* format, double value);

#endif  // VXMEND_APP_EDIT_PICTURE_FORMAT_H_
