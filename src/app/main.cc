#include <cstdio>

#include "app/run.h"
#include "io/file_io.h"
#include "platform/process.h"

#ifdef _WIN32
#include <cwchar>
#include <string>
#include <vector>

#include "text/utf16.h"

// Windows passes the arguments as UTF-16, whatever its ANSI code page; the
// run takes their UTF-8, as Linux passes them, so that the options, the
// 20-byte cut, the path check and the derived names go by the same bytes on
// both builds.
int wmain(int argc, wchar_t** argv) {
  guardStandardStreams();
  std::vector<std::u16string> wide;
  for (int i = 0; i < argc; ++i) wide.emplace_back(argv[i], argv[i] + wcslen(argv[i]));
  Utf8Arguments args(wide);
  // args.unpaired() tells a refused name that held an unpaired surrogate
  // from one that held a colon, for a description of the run to say so.
  Utf8Console console;
  RunOptions defaults;
  defaults.endsProcess = true;
  return runVxmend(args.count(), args.values(), stdout, stderr, defaults);
}
#else
int main(int argc, char** argv) {
  guardStandardStreams();
  RunOptions defaults;
  defaults.endsProcess = true;
  return runVxmend(argc, argv, stdout, stderr, defaults);
}
#endif
