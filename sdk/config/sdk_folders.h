#pragma once
#include <string>

namespace quorvel {

class SdkFolders {
 public:
  static std::string AppFolder();   // the executable's folder with a trailing "/", "" when unknown
  static std::string UserFolder();  // <per-user data folder>/Quorvel/QuorvelApp (not created)
  static bool AppFolderWritable();  // probed once per process
  static std::string WritableFolder();
  static std::string LogsFolder();  // created when it can be; falls back to <temp>/Quorvel/Logs
  static bool CanCreateFileIn(const std::string& folder);
  static std::string Join(const std::string& a, const std::string& b);
};

}  // namespace quorvel
