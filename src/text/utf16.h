// Names between the UTF-8 that the run works in and the UTF-16 that Windows
// passes arguments and names files in. Both directions are strict, so that
// a name converted and back is the name given, byte for byte: nothing is
// replaced by a look-alike that would name another file.
#ifndef VXMEND_TEXT_UTF16_H_
#define VXMEND_TEXT_UTF16_H_

#include <cstddef>
#include <string>
#include <vector>

// Converts text to UTF-16 in *wide. Returns false when text is no UTF-8: a
// sequence malformed or cut short (as a 20-byte cut through a character
// leaves it), an overlong form, a surrogate's code, or a code past U+10FFFF.
// *wide is then unspecified.
bool utf8ToUtf16(const std::string& text, std::u16string* wide);

// Converts wide to UTF-8 in *text. An unpaired surrogate, which UTF-8 cannot
// carry, is written as the one byte unpaired. Returns the number of unpaired
// surrogates met.
size_t utf16ToUtf8(const std::u16string& wide, char unpaired, std::string* text);

// The arguments of the process in UTF-8, for runVxmend, from the UTF-16 that
// Windows gives. An argument with an unpaired surrogate names no file that
// the run could open; each such surrogate stands as a colon, which the name
// check refuses as a path (exit 1) when it falls within the name's first 20
// bytes, as it does a colon typed there.
class Utf8Arguments {
 public:
  explicit Utf8Arguments(const std::vector<std::u16string>& wide);
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;

  int count() const { return static_cast<int>(text_.size()); }
  // argv for runVxmend, ending in a null pointer as main's does.
  char** values() { return pointers_.data(); }
  // How many arguments held an unpaired surrogate.
  int unpaired() const { return unpaired_; }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
  int unpaired_ = 0;
};

#endif  // VXMEND_TEXT_UTF16_H_
