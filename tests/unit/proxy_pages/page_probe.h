// A small, forgiving reader of the selection page's markup for tests: it splits the document
// into tags and their attributes the way a browser would, so a test can ask what a form posts
// or whether an escaped value smuggled in an attribute of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

struct ProbedTag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // values as written (not unescaped)
  std::size_t end = 0;                                          // just past the ">"
  [[nodiscard]] const std::string* find(std::string_view attribute) const;
};

struct ProbedForm {
  std::string id, action, method;
  std::map<std::string, std::string> hidden;  // hidden inputs by name (first wins)
};

// Whether `page` holds `needle`; on failure names only the needle, not the whole page.
::testing::AssertionResult pageHas(std::string_view page, std::string_view needle);

class PageProbe {
 public:
  explicit PageProbe(std::string html);

  [[nodiscard]] const std::vector<ProbedTag>& tags() const { return tags_; }
  [[nodiscard]] std::vector<ProbedForm> forms() const;
  // The value of `attribute` on the element with `id`, or "<missing>".
  [[nodiscard]] std::string attribute(std::string_view id, std::string_view attribute) const;
  [[nodiscard]] bool hasAttribute(std::string_view id, std::string_view attribute) const;
  // The text right after the opening tag of `id`, up to the next tag.
  [[nodiscard]] std::string text(std::string_view id) const;
  [[nodiscard]] std::size_t count(std::string_view needle) const;
  // Whether every attribute name is one the page writes itself.
  [[nodiscard]] bool everyAttributeKnown() const { return firstUnknownAttribute().empty(); }
  [[nodiscard]] std::string firstUnknownAttribute() const;

 private:
  [[nodiscard]] const ProbedTag* byId(std::string_view id) const;
  std::string html_;
  std::vector<ProbedTag> tags_;
};

}  // namespace orvane
