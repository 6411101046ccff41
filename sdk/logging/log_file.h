#pragma once
#include <string>
#include <string_view>

namespace quorvel {

// The day file of the combined logger. Every append opens, writes and closes the file, so several loggers,
// threads and processes can share it; an entry goes out in one write, so its lines stay together.
// Nothing here reports a failure: an entry that cannot be written is lost.
class LogFile {
 public:
  LogFile(std::string folder, std::string name);

  // Appends whole lines; a file that is empty at that moment gets the UTF-8 byte-order mark first, exactly
  // once even when several processes start the file together. A symbolic link in the file's place is not
  // followed, the descriptor is never inherited, and an entry that does not fit (full disk, file size
  // limit) is taken back out instead of leaving part of it.
  void Append(std::string_view lines) const noexcept;

  const std::string& Path() const { return path_; }

 private:
  int Open() const noexcept;

  std::string folder_;
  std::string path_;
};

}  // namespace quorvel
