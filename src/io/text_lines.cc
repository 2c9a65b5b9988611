#include "io/text_lines.h"

#include <cstring>

TextLines::TextLines(const char* data, size_t size) : pos_(data), end_(data + size) {
  // A text-mode stream stops at the end-of-file marker.
  const void* eof = size ? memchr(data, 0x1A, size) : nullptr;
  if (eof) end_ = static_cast<const char*>(eof);
}

bool TextLines::next(std::string* line) {
  if (pos_ == end_) return false;
  size_t left = static_cast<size_t>(end_ - pos_);
  const char* lf = static_cast<const char*>(memchr(pos_, '\n', left));
  const char* stop = lf ? lf : end_;
  const char* after = lf ? lf + 1 : end_;
  // Only a CR that forms a CR LF pair belongs to the line end.
  if (lf && stop > pos_ && stop[-1] == '\r') --stop;
  line->assign(pos_, static_cast<size_t>(stop - pos_));
  pos_ = after;
  return true;
}
