#pragma once
// The one guard around every export: no C++ exception crosses the C boundary, and a reply is either whole
// or NULL.
#include <cstddef>
#include <string>

namespace quorvel {

class Exports {
 public:
  template <class Handler>
  static char* Reply(Handler&& handler) noexcept {
    try {
      return CopyToHeap(handler());
    } catch (...) {
      return nullptr;
    }
  }

 private:
  // A malloc'd copy of exactly size + 1 bytes; NULL when the allocation fails.
  static char* CopyToHeap(const std::string& text) noexcept;
};

}  // namespace quorvel
