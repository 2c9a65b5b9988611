// A text stream the run writes its report to, which keeps the reason of
// the first write that failed, taken as it failed: by the end of the run the
// system's last reason is some other call's.
#ifndef VXMEND_IO_TEXT_OUTPUT_H_
#define VXMEND_IO_TEXT_OUTPUT_H_

#include <cstddef>
#include <cstdio>

#if defined(__MINGW_PRINTF_FORMAT)
#define VXMEND_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define VXMEND_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VXMEND_PRINTF(f, a)
#endif

class TextOutput {
 public:
  explicit TextOutput(FILE* stream);
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  // As fprintf, fputs, fputc and fwrite to the stream.
  void print(const char* format, ...) VXMEND_PRINTF(2, 3);
  void put(const char* text);
  void put(char c);
  void write(const void* data, size_t size);
  // "x, y, z", as printCoordinates writes them.
  void coordinates(double x, double y, double z);

  // For a writer given the stream itself (a listing): called right after
  // it, takes the failure it met while its reason is still the system's.
  FILE* stream() const { return stream_; }
  void took();

  // Flushes the stream; false where this or any write before it failed.
  bool flush();
  bool failed() const { return failed_; }
  // The first failure's reason (an errno value), 0 where the system gave
  // none.
  int reason() const { return reason_; }

 private:
  void check();

  FILE* stream_;
  bool failed_ = false;
  int reason_ = 0;
};

#undef VXMEND_PRINTF

#endif  // VXMEND_IO_TEXT_OUTPUT_H_
