// Number conversions with the results of the C library's formatted input,
// faster on the plain decimal forms that make up nearly every drawing.
#ifndef VXMEND_IO_SCAN_NUMBER_H_
#define VXMEND_IO_SCAN_NUMBER_H_

// As sscanf(text, "%d", value) == 1.
bool scanInt(const char* text, int* value);

// As sscanf(text, "%lf", value) == 1.
bool scanReal(const char* text, double* value);

#endif  // VXMEND_IO_SCAN_NUMBER_H_
