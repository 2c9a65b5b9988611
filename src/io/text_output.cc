#include "io/text_output.h"

#include <cerrno>
#include <cstdarg>

#include "text/print_number.h"

// A stream that failed before it was handed over keeps no reason.
TextOutput::TextOutput(FILE* stream) : stream_(stream), failed_(ferror(stream) != 0) {}

void TextOutput::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stream_, format, args);
  va_end(args);
  check();
}

void TextOutput::put(const char* text) {
  fputs(text, stream_);
  check();
}

void TextOutput::put(char c) {
  fputc(c, stream_);
  check();
}

void TextOutput::write(const void* data, size_t size) {
  fwrite(data, 1, size, stream_);
  check();
}

void TextOutput::coordinates(double x, double y, double z) {
  printCoordinates(stream_, x, y, z);
  check();
}

void TextOutput::took() { check(); }

bool TextOutput::flush() {
  if (fflush(stream_) != 0 && !failed_) {
    failed_ = true;
    reason_ = errno;
  }
  check();
  return !failed_;
}

// The stream's error flag stays set once a write failed, and the reason is
// the one that call left.
void TextOutput::check() {
  if (failed_ || !ferror(stream_)) return;
  failed_ = true;
  reason_ = errno;
}
