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
  char* lf = findLineEnd(start, left);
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
