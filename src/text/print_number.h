// Number output that reads the same on every system.
#ifndef VXMEND_TEXT_PRINT_NUMBER_H_
#define VXMEND_TEXT_PRINT_NUMBER_H_

#include <cstdio>

// Writes "x, y, z", each as glibc's printf writes "%12.8f": a NaN shows its
// sign ("        -nan"), which MinGW's printf leaves out.
void printCoordinates(FILE* out, double x, double y, double z);

#endif  // VXMEND_TEXT_PRINT_NUMBER_H_
