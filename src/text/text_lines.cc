#include "text/text_lines.h"

#include <cstring>
#include <utility>

TextLines::TextLines(std::string text) : text_(std::move(text)), pos_(0), line_(0) {
  // A text-mode stream stops at the end-of-file marker.
  size_t eof = text_.find('\x1a');
  if (eof != std::string::npos) text_.resize(eof);
}

bool TextLines::next(const char** line, size_t* length) {
  if (pos_ >= text_.size()) return false;
  char* start = &text_[pos_];
  size_t left = text_.size() - pos_;
  // Most lines of a drawing are a few bytes long: those are found here, as
  // a call to the library's search costs more than the look.
  char* lf = nullptr;
  const size_t near = left < 16 ? left : 16;
  for (size_t i = 0; i < near; ++i) {
    if (start[i] == '\n') {
      lf = start + i;
      break;
    }
  }
  if (!lf && left > near) lf = static_cast<char*>(memchr(start + near, '\n', left - near));
  // The last line ends at the string's own terminator.
  char* stop = lf ? lf : start + left;
  if (lf) {
    *lf = '\0';
    // Only a CR that forms a CR LF pair belongs to the line end.
    if (stop > start && stop[-1] == '\r') *--stop = '\0';
    pos_ += static_cast<size_t>(lf - start) + 1;
  } else {
    pos_ = text_.size();
  }
  *line = start;
  *length = static_cast<size_t>(stop - start);
  ++line_;
  return true;
}
