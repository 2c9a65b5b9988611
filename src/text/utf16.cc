#include "text/utf16.h"

#include <cstdint>

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void appendUtf8(uint32_t code, std::string* text) {
  if (code < 0x80) {
    *text += static_cast<char>(code);
  } else if (code < 0x800) {
    *text += static_cast<char>(0xC0 | code >> 6);
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *text += static_cast<char>(0xE0 | code >> 12);
    *text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *text += static_cast<char>(0xF0 | code >> 18);
    *text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    *text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool utf8ToUtf16(const std::string& text, std::u16string* wide) {
  wide->clear();
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t code;
    uint32_t least;  // the smallest code of that length: below it is overlong
    if (lead < 0x80) {
      length = 1, code = lead, least = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (!isContinuation(c)) return false;
      code = code << 6 | (c & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 0x10000) {
      *wide += static_cast<char16_t>(code);
    } else {
      code -= 0x10000;
      *wide += static_cast<char16_t>(0xD800 | code >> 10);
      *wide += static_cast<char16_t>(0xDC00 | (code & 0x3FF));
    }
    i += length;
  }
  return true;
}

size_t utf16ToUtf8(const std::u16string& wide, char unpaired, std::string* text) {
  text->clear();
  size_t lone = 0;
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t unit = wide[i];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      appendUtf8(0x10000 + ((unit - 0xD800) << 10 | (wide[i + 1] - 0xDC00u)), text);
      ++i;
    } else if (high || low) {
      *text += unpaired;
      ++lone;
    } else {
      appendUtf8(unit, text);
    }
  }
  return lone;
}

Utf8Arguments::Utf8Arguments(const std::vector<std::u16string>& wide) : text_(wide.size()) {
  for (size_t i = 0; i < wide.size(); ++i) {
    if (utf16ToUtf8(wide[i], ':', &text_[i]) != 0) ++unpaired_;
  }
  for (std::string& t : text_) pointers_.push_back(&t[0]);
  pointers_.push_back(nullptr);
}
