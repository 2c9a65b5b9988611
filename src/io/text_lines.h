// Line-by-line reading of a text file held in memory.
#ifndef VXMEND_IO_TEXT_LINES_H_
#define VXMEND_IO_TEXT_LINES_H_

#include <cstddef>
#include <string>

// Splits text into lines with the same text-mode rules on every platform:
// the first 0x1A byte ends the text as if the file ended there, a CR right
// before LF is dropped (a lone CR stays), and a last line without a line end
// is still a line. Lines are delivered whole, whatever their length.
class TextLines {
 public:
  TextLines(const char* data, size_t size);

  // Puts the next line, without its line end, into *line. Returns false at
  // the end of the text. The string keeps its NUL terminator, so the line can
  // be handed to the C library's formatted input.
  bool next(std::string* line);

 private:
  const char* pos_;
  const char* end_;
};

#endif  // VXMEND_IO_TEXT_LINES_H_
