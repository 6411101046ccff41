#pragma once
// The forgiving key-value view of the settings files used for the API key: comments and trailing commas
// are accepted, nested names read as "Section:Key" with ASCII case ignored, and a later file wins.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class SettingsFileReader {
 public:
  // The default files of a folder, in order: "quorvel.settings.json", then "appsettings.json".
  static SettingsFileReader FromDefaultFiles(const std::string& folder);

  // A missing file is skipped; an unreadable or malformed one throws FormatError naming the file.
  void AddFile(const std::string& path);
  // Throws FormatError for text that is not one JSON object (comments and trailing commas allowed).
  void AddText(std::string_view text);

  // The value under "Section:Key" (ASCII case ignored); none when absent or JSON null.
  std::optional<std::string> Get(std::string_view key) const;

 private:
  std::map<std::string, std::optional<std::string>> values_;  // keys lower-cased
};

}  // namespace quorvel
