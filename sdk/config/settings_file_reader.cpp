#include "sdk/config/settings_file_reader.h"

#include <cctype>
#include <charconv>

#include "sdk/base/sdk_errors.h"
#include "sdk/base/sdk_files.h"
#include "sdk/base/sdk_text.h"
#include "sdk/config/sdk_folders.h"

namespace quorvel {
namespace {

constexpr int kMaxDepth = 64;

// A small recursive-descent JSON reader that flattens objects and arrays into "a:b:0" keys.
class LenientParser {
 public:
  LenientParser(std::string_view text, std::map<std::string, std::optional<std::string>>& out)
      : text_(text), out_(out) {}

  void ParseDocument() {
    SkipTrivia();
    if (AtEnd()) return;  // an empty file holds no keys
    if (Peek() != '{') Fail("the root must be a JSON object");
    ParseObject("", 1);
    SkipTrivia();
    if (!AtEnd()) Fail("unexpected text after the root object");
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }

  [[noreturn]] void Fail(const std::string& what) const {
    throw FormatError("Could not parse the settings file: " + what + " at offset " + std::to_string(pos_) +
                      ".");
  }

  void SkipTrivia() {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        pos_ = text_.find('\n', pos_);
        if (pos_ == std::string_view::npos) pos_ = text_.size();
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) Fail("unterminated comment");
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  void Expect(char c) {
    SkipTrivia();
    if (AtEnd() || Peek() != c) Fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  static std::string Child(const std::string& prefix, std::string_view name) {
    std::string key = text::ToLowerAscii(name);
    return prefix.empty() ? key : prefix + ":" + key;
  }

  void ParseValue(const std::string& key, int depth) {
    SkipTrivia();
    if (AtEnd()) Fail("unexpected end of text");
    char c = Peek();
    if (c == '{') {
      ParseObject(key, depth + 1);
    } else if (c == '[') {
      ParseArray(key, depth + 1);
    } else if (c == '"') {
      out_[key] = ParseString();
    } else if (MatchWord("true")) {
      out_[key] = "true";
    } else if (MatchWord("false")) {
      out_[key] = "false";
    } else if (MatchWord("null")) {
      out_[key] = std::nullopt;
    } else {
      out_[key] = ParseNumber();
    }
  }

  bool MatchWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void ParseObject(const std::string& prefix, int depth) {
    if (depth > kMaxDepth) Fail("nesting too deep");
    Expect('{');
    bool empty = true;
    for (;;) {
      SkipTrivia();
      if (AtEnd()) Fail("unterminated object");
      if (Peek() == '}') {
        ++pos_;
        break;
      }
      std::string name = ParseString();
      Expect(':');
      ParseValue(Child(prefix, name), depth);
      empty = false;
      SkipTrivia();
      if (AtEnd()) Fail("unterminated object");
      if (Peek() == ',') {
        ++pos_;
      } else if (Peek() != '}') {
        Fail("expected ',' or '}'");
      }
    }
    // An empty section still exists as a key, with no value.
    if (empty && !prefix.empty()) out_[prefix] = std::nullopt;
  }

  void ParseArray(const std::string& prefix, int depth) {
    if (depth > kMaxDepth) Fail("nesting too deep");
    Expect('[');
    size_t index = 0;
    for (;;) {
      SkipTrivia();
      if (AtEnd()) Fail("unterminated array");
      if (Peek() == ']') {
        ++pos_;
        break;
      }
      ParseValue(Child(prefix, std::to_string(index++)), depth);
      SkipTrivia();
      if (AtEnd()) Fail("unterminated array");
      if (Peek() == ',') {
        ++pos_;
      } else if (Peek() != ']') {
        Fail("expected ',' or ']'");
      }
    }
    if (index == 0) out_[prefix] = std::nullopt;
  }

  std::string ParseNumber() {
    size_t start = pos_;
    if (!AtEnd() && Peek() == '-') ++pos_;
    size_t digits = pos_;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
    if (pos_ == digits) Fail("unexpected character");
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      size_t fraction = pos_;
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      if (pos_ == fraction) Fail("malformed number");
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      size_t exponent = pos_;
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      if (pos_ == exponent) Fail("malformed number");
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  unsigned ParseHex4() {
    if (pos_ + 4 > text_.size()) Fail("truncated \\u escape");
    unsigned value = 0;
    auto result = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
    if (result.ptr != text_.data() + pos_ + 4) Fail("malformed \\u escape");
    pos_ += 4;
    return value;
  }

  std::string ParseString() {
    SkipTrivia();
    if (AtEnd() || Peek() != '"') Fail("expected a string");
    ++pos_;
    std::string out;
    for (;;) {
      if (AtEnd()) Fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) Fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t code = ParseHex4();
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            size_t saved = pos_;
            pos_ += 2;
            char32_t low = ParseHex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = saved;
            }
          }
          if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // a lone surrogate
          text::AppendUtf8(out, code);
          break;
        }
        default:
          Fail("unknown escape");
      }
    }
  }

  std::string_view text_;
  std::map<std::string, std::optional<std::string>>& out_;
  size_t pos_ = 0;
};

}  // namespace

SettingsFileReader SettingsFileReader::FromDefaultFiles(const std::string& folder) {
  SettingsFileReader reader;
  for (const std::string& path : SdkFolders::SettingsFiles(folder)) reader.AddFile(path);
  return reader;
}

void SettingsFileReader::AddFile(const std::string& path) {
  if (!files::IsRegularFile(path)) return;
  files::WholeFile file = files::ReadWhole(path);
  if (!file.complete) throw FormatError("Could not read the settings file '" + path + "'.");
  try {
    AddText(file.bytes);
  } catch (const FormatError&) {
    std::throw_with_nested(FormatError("Could not parse the settings file '" + path + "'."));
  }
}

void SettingsFileReader::AddText(std::string_view text) {
  std::string decoded = text::DecodeUtf8Text(text);
  std::map<std::string, std::optional<std::string>> values;
  LenientParser(decoded, values).ParseDocument();
  // Only a file that parsed whole contributes, so a broken later file never half-applies.
  for (auto& [key, value] : values) values_[key] = std::move(value);
}

std::optional<std::string> SettingsFileReader::Get(std::string_view key) const {
  auto found = values_.find(text::ToLowerAscii(key));
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvel
