/*
 * Reduces a suggested name to its last path component, and builds numbered variants of a name for
 * callers that find it taken.
 */
#include "window/download_names.h"

#include <algorithm>

namespace orvane {

std::string plainFileName(const std::string& suggested) {
  const auto slash = suggested.find_last_of("/\\");
  std::string name = suggested.substr(slash == std::string::npos ? 0 : slash + 1);
  std::erase_if(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // Also catches an empty name, such as what "docs/" leaves.
  if (name.find_first_not_of('.') == std::string::npos) {
    return "download";
  }
  return name;
}

std::string numberedName(const std::string& name, int n) {
  if (n == 0) {
    return name;
  }
  const auto dot = name.find_last_of('.');
  // A leading dot starts no extension: ".profile" becomes ".profile (1)", while "a.tar.gz" becomes
  // "a.tar (1).gz".
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  return stem + " (" + std::to_string(n) + ")" + extension;
}

}  // namespace orvane
