// Line-by-line reading of a text file held in memory.
#ifndef VXMEND_TEXT_TEXT_LINES_H_
#define VXMEND_TEXT_TEXT_LINES_H_

#include <cstddef>
#include <cstring>
#include <string>

// The first LF of the left bytes from start, or null. Most lines of a
// drawing are a few bytes long: those are found by a look at each byte, as
// a call to the library's search costs more than the look.
inline char* findLineEnd(char* start, size_t left) {
  const size_t near = left < 16 ? left : 16;
  for (size_t i = 0; i < near; ++i) {
    if (start[i] == '\n') return start + i;
  }
  return left > near ? static_cast<char*>(memchr(start + near, '\n', left - near)) : nullptr;
}

// Splits text into lines with the same text-mode rules on every platform:
// the first 0x1A byte ends the text as if the file ended there, a CR right
// before LF is dropped (a lone CR stays), and a last line without a line end
// is still a line. Lines are delivered whole, whatever their length.
class TextLines {
 public:
  // Takes the text over; its line ends are overwritten as lines are read.
  explicit TextLines(std::string text);

  // Points *line at the next line, NUL-terminated in place of its line end,
  // ready for the C library's formatted input; *length is its length (a
  // line may hold NUL bytes of its own). Returns false at the end of the text.
  bool next(const char** line, size_t* length);

  // The number of the line next() delivered last, from 1; 0 before the first.
  int lineNumber() const { return line_; }

 private:
  std::string text_;
  size_t pos_;
  int line_;
};

#endif  // VXMEND_TEXT_TEXT_LINES_H_
